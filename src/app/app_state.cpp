/*
 * Turns the configuration into the copies that other threads read. The View is built first and
 * moved in under the mutex, which keeps the time readers may wait short. The scalars go into
 * separate atomics, so that their readers never touch the mutex.
 */
#include "app/app_state.h"

namespace ritmora {

namespace {
// Gives the fallback when obj is no object (a null Json included), when the key is absent or when
// its value is no number.
double number_or(const Json& obj, const char* key, double fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}
}  // namespace

void PublishedConfig::publish(const Config& cfg) {
    View v;
    v.preset = cfg.preset;
    if (cfg.presets.is_object())
        for (auto it = cfg.presets.begin(); it != cfg.presets.end(); ++it) v.presets.push_back(it.key());
    v.min_bpm = cfg.min_bpm;
    v.max_bpm = cfg.max_bpm;
    {
        std::lock_guard lock(mu_);
        view_ = std::move(v);
    }
    // Relaxed order suffices for values used singly; a reader may briefly see a new confidence
    // beside an old gate.
    auto_lock_conf_.store(cfg.auto_lock_confidence, std::memory_order_relaxed);
    preset_is_auto_.store(cfg.preset == "Auto", std::memory_order_relaxed);
    const Json auto_entry = cfg.presets.is_object() && cfg.presets.contains("Auto") ? cfg.presets["Auto"] : Json();
    auto_div2_.store(number_or(auto_entry, "div2_gate", DEFAULT_TEMPO_PRESET.div2_gate), std::memory_order_relaxed);
    auto_mul2_.store(number_or(auto_entry, "mul2_gate", DEFAULT_TEMPO_PRESET.mul2_gate), std::memory_order_relaxed);
}

PublishedConfig::View PublishedConfig::view() const {
    std::lock_guard lock(mu_);
    return view_;
}

void PublishedConfig::view_into(View& out) const {
    std::lock_guard lock(mu_);
    out.preset = view_.preset;
    out.presets = view_.presets;
    out.min_bpm = view_.min_bpm;
    out.max_bpm = view_.max_bpm;
}

}  // namespace ritmora
