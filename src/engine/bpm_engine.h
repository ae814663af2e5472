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

namespace ritmora {

// Mends of the tempo stages, each one named rule changed; all on by default. none() turns
// every one off, so the engine runs the stages exactly as first designed (for comparisons).
struct EngineMends {
    bool confidence_floor = true;             // the long window's peak and noise measured from its smallest score
    bool octave_rescale = true;               // an octave commit rescales the estimate and the history
    bool inertia_refill = true;               // a fast commit or a recovery fills the newest history values
    bool dft_maximum_only = true;             // the spectral refinement stops at a minimum's curvature
    bool beat_phase_delay = true;             // beat times allow for the analysis window's delay
    bool three_quarter_on_corrected = true;   // x0.75 decided at the corrected lag, on top of an octave
    bool beat_phase_harmonics = true;         // the beat placed by the harmonics f to 4f, not f alone
    bool fast_commit_needs_agreement = true;  // a fast commit follows a recent agreement (a change)
    bool early_estimate = true;               // the filled part of the long ring is scored from 4 s on
    bool tempo_filter = true;                 // a forward filter over tempo states chooses the tempo; a change
                                              // on the short window re-seeds it (no octave vote, no fast commit)
    static EngineMends none() { return {false, false, false, false, false, false, false, false, false, false}; }
    static EngineMends all() { return {}; }
};

struct EngineParams {
    std::optional<int> device_index;  // absent: PortAudio default input
    int buffer_size = 512;            // taken, not used
    int hop_size = 256;               // block size in frames
    int smoothing = 5;
    double min_bpm = 60.0, max_bpm = 200.0, prior_bpm = 120.0, mul2_gate = 155.0, div2_gate = 90.0;
    double tap_guide_frac = 0.1;
    bool loopback = false;
    std::string sc_device_name;
    EngineMends mends;
};

struct EngineCallbacks {  // absent (empty) optional callbacks are not called
    std::function<void()> on_beat;
    std::function<void(std::optional<double>)> on_bpm;
    std::function<void(const std::string&)> on_error;
    std::function<void(std::span<const float>)> on_level;  // one RMS per channel
    std::function<void(double)> on_beat_phase;             // wall-clock s
    std::function<void(double flux, double thr, bool is_onset)> on_debug_odf;
    std::function<void(double conf, const std::string& fix)> on_debug_acf;  // fix: "", "÷2", "×2", "4:3"
    std::function<void(std::span<const double> scores, std::span<const double> bpms)> on_debug_acf_curve;
    std::function<void(double)> on_confidence;
    std::function<void(double)> on_stabilized;
    std::function<void()> on_tempo_change;
};

using WallClock = std::function<double()>;  // seconds since the epoch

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
    void apply_preset(double min_bpm, double max_bpm, double prior_bpm, double mul2_gate, double div2_gate);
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
    void process_block(const float* interleaved, unsigned long frames, int channels, double rate,
                       std::optional<double> adc_time = std::nullopt);
    // Feeds one block as the device path does (tests, benchmarks), from one thread: a tempo update
    // runs on the engine's worker thread (started by the first such block) and its callbacks come
    // on the feeding thread at the end of a later block.
    void process_block_live(const float* interleaved, unsigned long frames, int channels, double rate,
                            std::optional<double> adc_time = std::nullopt);
    // Feeding thread: waits up to `limit` until the worker has finished every update handed over
    // so far and makes their callbacks; false when the worker did not finish in time.
    bool settle(std::chrono::milliseconds limit);
    // Any thread: the same wait, the callbacks left to the next live block.
    bool wait_for_worker(std::chrono::milliseconds limit);
    // Updates skipped because the worker was still busy with every earlier one (any thread).
    long long skipped_updates() const;
    // Device path: blocks before which PortAudio reported lost input (any thread).
    long long input_overflows() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ritmora
