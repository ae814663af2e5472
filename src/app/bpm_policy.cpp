/*
 * Decides what becomes of each tempo, whether it comes from the engine or from taps. An engine
 * tempo enters at on_bpm_update, which ends expired overrides, stops while a lock or tap hold
 * stands, and hands the tempo times the factor to apply_bpm. That shows it and, unless a doubtful
 * jump holds it back, passes it to the metronome and to maybe_send_bpm. Taps take a path of their
 * own past the locks and the jump check. The deadlines live in AppState, where blink_tick reads
 * them to warn before an override ends.
 */
#include "app/bpm_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ritmora {

namespace {
// Differences of a few ulps (120.05 - 120.00) still count as the 0.05 they stand for.
constexpr double COMPARE_EPS = 1e-9;

// Truncates to whole milliseconds: 128 BPM is 468.75 ms and gives 468. Callers check usable_bpm
// first, or the cast could overflow.
int period_ms_of(double bpm) { return static_cast<int>(60000.0 / bpm); }

// The last test keeps the period within an int; it refuses tempos of 0.00003 BPM and below.
bool usable_bpm(double v) { return std::isfinite(v) && v > 0.0 && 60000.0 / v < 2.0e9; }
}  // namespace

BpmPolicy::BpmPolicy(AppState& st, const EngineReadings& readings, SessionLinks& links, Config& cfg, ControlView& view,
                     Metronome& metronome, const Clock& clock, std::function<bool()> save,
                     std::function<void()> config_changed)
    : st_(st),
      readings_(readings),
      links_(links),
      cfg_(cfg),
      view_(view),
      metronome_(metronome),
      clock_(clock),
      save_(std::move(save)),
      config_changed_(std::move(config_changed)) {}

void BpmPolicy::reset() {
    st_._tap_times.clear();
    st_._tap_lock_until = 0.0;
    st_._bpm_locked = false;
    st_.set_web_bpm(std::nullopt);
    // No usable tempo lies near -1, so the first one after a stop counts as changed and is sent at
    // once.
    st_._last_sent_bpm = -1.0;
    st_._last_bpm_send_time = 0.0;
    st_._lock_until = 0.0;
}

void BpmPolicy::show_no_beat() {
    st_.set_web_bpm(std::nullopt);
    view_.set_bpm_label("---");
}

std::string BpmPolicy::format_bpm(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The expiry checks come before the early returns, so the update that finds a lock expired already
// passes through it, and one that finds the factor expired is shown unscaled.
void BpmPolicy::on_bpm_update(double bpm) {
    const double now = clock_.now();
    if (cfg_.multiplier_override_secs > 0.0 && st_._bpm_factor != 1.0 && now >= st_._multiplier_lock_until) {
        st_._bpm_factor = 1.0;
        update_factor_label();
    }
    if (st_._bpm_locked && st_._lock_until > 0.0 && now >= st_._lock_until) {
        st_._bpm_locked = false;
        st_._lock_until = 0.0;
        view_.show_lock_look(LockLook::Unlocked);
    }
    // The update is dropped whole: the label, the metronome and the last sent tempo stay as they
    // were.
    if (now < st_._tap_lock_until || st_._bpm_locked) return;
    if (st_._auto_locked) {
        view_.set_status("Auto-Locked: Low confidence threshold");
        return;
    }
    // A prefix test: only the auto-lock message is replaced, other status texts stay.
    if (view_.status_text().rfind("Auto-Locked", 0) == 0) view_.set_status("Listening…");
    apply_bpm(bpm * st_._bpm_factor);
}

void BpmPolicy::apply_bpm(double v) {
    if (!usable_bpm(v)) return;
    st_.set_web_bpm(v);
    view_.set_bpm_label(format_bpm(v));
    const int new_period = period_ms_of(v);
    const int period = st_._metro_period_ms;
    if (period > 0) {
        const double metro_bpm = 60000.0 / period;
        // Compares with the metronome's running tempo. At a period of 500 ms (120 BPM), 140 is 17
        // % off; with a confidence of 0.5 the label shows 140 while the metronome stays at 120 and
        // nothing is sent. A period of 0 skips this check, so the first tempo is taken whatever
        // the confidence.
        if (std::fabs(v / metro_bpm - 1.0) > METRO_JUMP_THR && readings_.acf_conf() < METRO_CONF_GATE) return;
    }
    metronome_.set_period_ms(new_period);
    maybe_send_bpm(v);
}

void BpmPolicy::maybe_send_bpm(double v) {
    OscOut* sender = links_.sender.get();
    if (!sender) return;
    const double now = clock_.now();
    // Measured against the last sent tempo, not the last shown one, so slow drift adds up: after
    // 120.00 is sent, 120.03 is held back and 120.06 goes out.
    const bool changed = std::fabs(v - st_._last_sent_bpm) >= CHANGE_THRESHOLD_BPM - COMPARE_EPS;
    const bool due = now - st_._last_bpm_send_time >= BPM_KEEPALIVE;
    if (!changed && !due) return;
    sender->send_bpm(v);
    st_._last_sent_bpm = v;
    st_._last_bpm_send_time = now;
}

void BpmPolicy::bpm_div2() {
    // Repeated presses go 1, 0.5, 0.25 and stay there; each press also restarts the expiry time.
    st_._bpm_factor = std::max(FACTOR_MIN, st_._bpm_factor / 2.0);
    arm_multiplier_expiry();
    update_factor_label();
}

void BpmPolicy::bpm_mul2() {
    st_._bpm_factor = std::min(FACTOR_MAX, st_._bpm_factor * 2.0);
    arm_multiplier_expiry();
    update_factor_label();
}

void BpmPolicy::arm_multiplier_expiry() {
    const double secs = cfg_.multiplier_override_secs;
    // 0.0 here means no expiry: on_bpm_update and in_warning look at the setting before they trust
    // the deadline.
    st_._multiplier_lock_until = secs > 0.0 ? clock_.now() + secs : 0.0;
}

void BpmPolicy::update_factor_label() { view_.show_factor_look(st_._bpm_factor != 1.0); }

void BpmPolicy::tap(std::optional<double> t) {
    const double when = t ? *t : clock_.now();
    if (!std::isfinite(when)) return;
    auto& taps = st_._tap_times;
    // A pause of more than 2.5 s starts a new series, so that the pause does not enter the mean.
    if (!taps.empty() && when - taps.back() > TAP_SERIES_GAP_S) taps.clear();
    taps.push_back(when);
    // Eight taps give at most seven intervals, which lets the tempo follow a change in tapping.
    if (taps.size() > TAP_MEMORY) taps.erase(taps.begin(), taps.end() - TAP_MEMORY);
    if (taps.size() < 2) {
        view_.set_status_transient("TAP — keep tapping…", TAP_HINT_MS);
        return;
    }
    // The mean of the consecutive intervals.
    const double mean = (taps.back() - taps.front()) / static_cast<double>(taps.size() - 1);
    if (!(mean > 0.0)) return;  // taps at one instant (or out of order) give no tempo
    const double lo = cfg_.min_bpm, hi = cfg_.max_bpm;
    // Taps at 0, 0.5 and 1.02 s have a mean of 0.51 s, so 117.65 BPM. The limits apply before the
    // factor, so the shown tempo may lie outside them.
    const double raw = std::min(std::max(60.0 / mean, lo), hi);
    if (!usable_bpm(raw)) return;
    // The engine gets the tempo without the factor, because on_bpm_update multiplies the engine's
    // output by it again.
    if (EngineControl* e = links_.engine.get()) e->inject_prior(raw);
    const double hold = cfg_.tap_override_secs;
    // With no hold time set, engine updates stay shut out until reset() clears the hold or a later
    // tap sets a new one.
    st_._tap_lock_until = hold > 0.0 ? clock_.now() + hold : std::numeric_limits<double>::infinity();
    const double v = raw * st_._bpm_factor;
    st_.set_web_bpm(v);
    view_.set_bpm_label(format_bpm(v));
    metronome_.set_period_ms(period_ms_of(v));
    maybe_send_bpm(v);
}

void BpmPolicy::reset_tap_prior() {
    if (EngineControl* e = links_.engine.get()) e->clear_tap_prior();
}

void BpmPolicy::toggle_lock() {
    if (!st_._bpm_locked) {
        st_._bpm_locked = true;
        const double secs = cfg_.lock_override_secs;
        // 0.0 marks a lock without expiry; on_bpm_update ends a lock only when the deadline is
        // above zero.
        st_._lock_until = secs > 0.0 ? clock_.now() + secs : 0.0;
        view_.show_lock_look(LockLook::Locked);
    } else {
        st_._bpm_locked = false;
        st_._lock_until = 0.0;
        view_.show_lock_look(LockLook::Unlocked);
    }
}

void BpmPolicy::update_auto_lock_btn() {
    // The manual lock's look takes precedence over the auto-lock's.
    if (st_._bpm_locked) return;
    const bool engaged = st_._auto_locked;
    if (engaged && view_.lock_look() != LockLook::Auto)
        view_.show_lock_look(LockLook::Auto);
    else if (!engaged && view_.lock_look() == LockLook::Auto)
        view_.show_lock_look(LockLook::Unlocked);
}

bool BpmPolicy::in_warning(double secs, double until, double now) const {
    // With 2 s left the warning is on; with exactly 3 s left, or once the deadline has passed, it
    // is off.
    const double left = until - now;
    return secs > 0.0 && left > 0.0 && left < BLINK_WARN_SECS;
}

void BpmPolicy::blink_tick() {
    st_._blink_phase = !st_._blink_phase;
    const double now = clock_.now();
    if (st_._bpm_factor != 1.0) {
        const bool warn = in_warning(cfg_.multiplier_override_secs, st_._multiplier_lock_until, now);
        // Outside the warning the look is set to lit on each tick, so a blink cannot leave it dark
        // after a new press extends the time.
        view_.show_factor_look(warn ? st_._blink_phase : true);
    }
    if (st_._bpm_locked && in_warning(cfg_.lock_override_secs, st_._lock_until, now))
        view_.show_lock_look(st_._blink_phase ? LockLook::Locked : LockLook::LockedDim);
}

void BpmPolicy::apply_preset_live(const std::string& name) {
    if (cfg_.type_error("presets") || !cfg_.presets.is_object()) return;
    auto it = cfg_.presets.find(name);
    if (it == cfg_.presets.end() || !it->is_object()) return;
    // An entry that lacks one of the five numbers is not switched to at all.
    const std::optional<TempoPreset> preset = tempo_preset_of(*it);
    if (!preset) return;
    const Json entry = *it;
    cfg_.preset = name;
    cfg_.invalid.erase("preset");
    for (std::size_t i = 0; i < TEMPO_PRESET_FIELDS.size(); ++i) {
        const char* key = TEMPO_PRESET_FIELDS[i].key;
        cfg_.*CONFIG_PRESET_FIELDS[i] = Number::from_json(entry[key]);  // written back as it was read
        cfg_.invalid.erase(key);
    }
    // Runs before the save, so the change is announced even if the save fails; a failed save then
    // ends the switch before the engine and the buttons are told.
    if (config_changed_) config_changed_();
    if (save_ && !save_()) return;
    if (EngineControl* e = links_.engine.get()) e->apply_preset(cfg_.tempo_preset());
    update_preset_buttons();
    view_.set_status_transient("Preset: " + name, PRESET_HINT_MS);
}

void BpmPolicy::update_preset_buttons() { view_.show_active_preset(cfg_.preset); }

}  // namespace ritmora
