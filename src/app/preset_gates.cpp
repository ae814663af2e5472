/*
 * Turns tempo and confidence readings into octave gates and the auto-lock flag.
 */
#include "app/preset_gates.h"

#include <algorithm>
#include <cmath>

namespace ritmora {

void PresetGates::on_stabilized(EngineControl* engine, double bpm) const {
    if (!engine || !cfg_.preset_is_auto() || !std::isfinite(bpm)) return;
    // At 120 BPM the gates become 90 and 150; at 60 the lower one stops at 50, at 180 the upper at
    // 210.
    engine->set_div2_gate(std::max(DIV2_FLOOR, DIV2_FRAC * bpm));
    engine->set_mul2_gate(std::min(MUL2_CEIL, MUL2_FRAC * bpm));
}

void PresetGates::on_tempo_change(EngineControl* engine) const {
    if (!engine || !cfg_.preset_is_auto()) return;
    engine->set_div2_gate(cfg_.auto_div2_gate());
    engine->set_mul2_gate(cfg_.auto_mul2_gate());
}

void PresetGates::on_confidence(std::atomic<bool>& auto_locked, double conf) const {
    const double c = cfg_.auto_lock_confidence();
    if (!(c > 0.0)) return;
    // Between the two thresholds the flag keeps its value; 1e-9 absorbs rounding at the release
    // point.
    if (conf < c)
        auto_locked = true;
    else if (conf >= c + AUTO_LOCK_RELEASE - 1e-9)
        auto_locked = false;
}

}  // namespace ritmora
