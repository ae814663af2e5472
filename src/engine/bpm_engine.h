#pragma once
// The tempo engine: captures audio on its own thread and reports onsets, tempo, beat phase and
// levels through callbacks.
// Thread contract: construct, start, stop and the three tempo operations on the UI thread; blocks
// and every callback but on_error on the audio thread (real-time: no allocation, no waiting locks;
// the tempo update itself runs on the engine's worker thread on the device path, and its callbacks
// are made on the audio thread at a later block end); on_error on the engine thread; no callback
// after stop returns; gate setters and status getters from any thread (atomics).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/loopback.h"
#include "engine/engine_params.h"

namespace ritmora {

class BPMEngine {
public:
    BPMEngine(EngineParams p, EngineCallbacks cb, WallClock clock = {} /* empty: system clock */,
              std::unique_ptr<audio::LoopbackFacility> loopback = {} /* empty: system facility */);
    ~BPMEngine();  // stops
    BPMEngine(const BPMEngine&) = delete;
    BPMEngine& operator=(const BPMEngine&) = delete;

    void start();  // UI thread, returns at once
    void stop();   // UI thread, waits <= ~2 s

    // UI thread: take effect as a whole between two blocks.
    void apply_preset(const TempoPreset& preset);
    void inject_prior(double bpm);
    void clear_tap_prior();

    // Audio thread, from callbacks, never block: the controller's auto-preset gates.
    void set_div2_gate(double v);
    void set_mul2_gate(double v);
    double div2_gate() const;
    double mul2_gate() const;

    // Status read by the UI thread (atomics).
    double prior_bpm() const;
    bool tap_prior_active() const;
    bool prior_adapted() const;
    int beat_grid_beats() const;
    bool beat_grid_active() const;
    double beat_grid_last_delta() const;
    bool precision_active() const;

    // Feeds one block directly (tools, tests): interleaved frames x channels. A tempo update that
    // the block brings runs before the call returns, so a file gives the same reports every time.
    // age: how long before the call the block's last frame was captured (a block handed over behind
    // others); the block's onsets and beat phase are dated that much earlier.
    void process_block(const float* interleaved, unsigned long frames, int channels, double rate,
                       std::optional<double> adc_time = std::nullopt, double age = 0.0);
    // Feeds one block as the device path does (tests, benchmarks), from one thread: a tempo update
    // runs on the engine's worker thread (started by the first such block) and its callbacks come
    // on the feeding thread at the end of a later block.
    void process_block_live(const float* interleaved, unsigned long frames, int channels, double rate,
                            std::optional<double> adc_time = std::nullopt, double age = 0.0);
    // Feeding thread: waits up to `limit` until the worker has finished every update handed over
    // so far and makes their callbacks; false when the worker did not finish in time.
    bool settle(std::chrono::milliseconds limit);
    // Any thread: the same wait, the callbacks left to the next live block.
    bool wait_for_worker(std::chrono::milliseconds limit);
    // Any thread: waits up to `limit` until the worker has finished every update handed over so far
    // (the onsets queued after the last one may still wait for the next); returns at once, without
    // a system call, when it has. False when it did not finish in time.
    bool wait_for_updates(std::chrono::milliseconds limit);
    // Updates skipped because the worker was still busy with every earlier one (any thread).
    long long skipped_updates() const;
    // Device path: blocks before which PortAudio reported lost input (any thread).
    long long input_overflows() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ritmora
