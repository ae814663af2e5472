#pragma once
// What the engine is built with: its parameters, its mends and its callbacks, shared by the
// engine's facade and its stages.
// Thread contract: plain values, copied into the engine at construction; the callbacks are made
// on the threads the engine's own contract names.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/engine_mends.h"
#include "engine/tempo_preset.h"

namespace ritmora {

struct EngineParams {
    std::optional<int> device_index;  // absent: PortAudio default input
    int buffer_size = 512;            // taken, not used
    int hop_size = 256;               // block size in frames
    int smoothing = 5;   // the tempo history's length, 4 readings a step and 20 at least; not a filter strength
    TempoPreset preset;  // range, prior and gates
    double tap_guide_frac = 0.1;
    bool loopback = false;
    std::string sc_device_name;
    EngineMends mends;
};

// Absent (empty) optional callbacks are not called.
struct EngineCallbacks {
    std::function<void()> on_beat;  // every accepted onset, not a beat (the beats come through on_beat_phase)
    std::function<void(std::optional<double>)> on_bpm;  // absent: no beat heard
    std::function<void(const std::string&)> on_error;
    std::function<void(std::span<const float>)> on_level;  // one RMS per channel
    std::function<void(double)> on_beat_phase;             // the predicted wall-clock instant (s) of the next beat
    std::function<void(double flux, double thr, bool is_onset)> on_debug_odf;
    // Not for debugging only: the controller's auto-lock runs on this confidence. fix: "", "÷2", "×2", "4:3",
    // the correction of the lag, so "÷2" doubles the tempo and "4:3" makes it three quarters.
    std::function<void(double conf, const std::string& fix)> on_debug_acf;
    std::function<void(std::span<const double> scores, std::span<const double> bpms)> on_debug_acf_curve;
    std::function<void(double)> on_confidence;
    // Each time the tempo prior adapts: after every run of PRIOR_ADAPT_N confident updates, with the tempo.
    std::function<void(double)> on_stabilized;
    std::function<void()> on_tempo_change;
};

using WallClock = std::function<double()>;  // seconds since the epoch

}  // namespace ritmora
