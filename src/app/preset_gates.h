#pragma once
// The controller's automatic reactions to the engine's readings: with the Auto preset the octave
// gates follow a stabilised tempo and go back to the preset's own after a tempo change; at low
// confidence the auto-lock engages, and releases a little above its threshold.
// Thread contract: no state of its own; the controller calls it on the UI thread as it drains the
// engine's reports (the analyzer on its one thread). It reads the published configuration
// (lock-free) and writes the engine's gates (atomics) and the `_auto_locked` flag.

#include <atomic>

#include "app/app_state.h"
#include "app/session_ports.h"

namespace ritmora {

class PresetGates {
public:
    static constexpr double DIV2_FLOOR = 50.0, DIV2_FRAC = 0.75;
    static constexpr double MUL2_CEIL = 210.0, MUL2_FRAC = 1.25;
    static constexpr double AUTO_LOCK_RELEASE = 0.05;  // hysteresis above the threshold

    explicit PresetGates(const PublishedConfig& cfg) : cfg_(cfg) {}

    // `engine` may be null (no session): nothing happens.
    void on_stabilized(EngineControl* engine, double bpm) const;
    void on_tempo_change(EngineControl* engine) const;
    void on_confidence(std::atomic<bool>& auto_locked, double conf) const;

private:
    const PublishedConfig& cfg_;
};

}  // namespace ritmora
