#pragma once
// What the engine is built with: its parameters, its mends and its callbacks, shared by the
// engine's facade and its stages.
// Thread contract: plain values, copied into the engine at construction; the callbacks are made
// on the threads the engine's own contract names.

#include <functional>
#include <optional>
#include <span>
#include <string>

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
    bool pulse_check = true;                  // with that filter, a pulse train at the tempo and at its 3-related
                                              // relatives chooses among them
    bool early_jump_hold = true;              // with that filter, while the long ring fills, a jump of the
                                              // estimate waits until successive updates bring it
    static EngineMends none() {
        return {false, false, false, false, false, false, false, false, false, false, false, false};
    }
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
