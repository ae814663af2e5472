#pragma once
// Which tempo is shown, which period the metronome takes and when the BPM goes out over OSC:
// the ×2/÷2 factor, tap tempo, manual lock, auto-lock display, the send policy, the warning
// blink and the live preset switch.
// Thread contract: UI thread only (reads `_auto_locked` and the confidence the audio thread writes).
// The one writer of AppState's BPM fields (`_web_bpm`, `_bpm_factor`, `_bpm_locked`, the lock,
// tap and send times, `_blink_phase`); the metronome's period goes through Metronome.

#include <functional>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/control_view.h"
#include "app/engine_readings.h"
#include "app/metronome.h"
#include "app/session_ports.h"
#include "app/timing.h"
#include "config/config.h"

namespace ritmora {

class BpmPolicy {
public:
    static constexpr double BLINK_WARN_SECS = 3.0;
    static constexpr double BPM_KEEPALIVE = 10.0;  // s
    static constexpr double METRO_JUMP_THR = 0.1;  // relative
    static constexpr double METRO_CONF_GATE = 0.72;
    static constexpr double CHANGE_THRESHOLD_BPM = 0.05;
    static constexpr double TAP_SERIES_GAP_S = 2.5;
    static constexpr std::size_t TAP_MEMORY = 8;
    static constexpr double FACTOR_MIN = 0.25, FACTOR_MAX = 4.0;
    static constexpr int TAP_HINT_MS = 3000;
    static constexpr int PRESET_HINT_MS = 2000;

    // `save` writes the configuration file and says whether it worked; `config_changed` runs
    // after the policy changed the configuration (to publish it). The metronome takes the
    // period of each tempo the policy shows.
    BpmPolicy(AppState& st, const EngineReadings& readings, SessionLinks& links, Config& cfg, ControlView& view,
              Metronome& metronome, const Clock& clock, std::function<bool()> save,
              std::function<void()> config_changed);

    // Stop: the taps, the locks, the shown and the last sent tempo are forgotten (the factor stays).
    void reset();
    // The engine hears no beat: no tempo is shown.
    void show_no_beat();

    void on_bpm_update(double bpm);
    void apply_bpm(double v);
    void maybe_send_bpm(double v);
    void bpm_div2();
    void bpm_mul2();
    void arm_multiplier_expiry();
    void update_factor_label();
    void tap(std::optional<double> t = std::nullopt);
    void reset_tap_prior();
    void toggle_lock();
    void update_auto_lock_btn();
    void blink_tick();
    void apply_preset_live(const std::string& name);
    void update_preset_buttons();

    static std::string format_bpm(double v);  // two decimals

private:
    bool in_warning(double secs, double until, double now) const;

    AppState& st_;
    const EngineReadings& readings_;
    SessionLinks& links_;
    Config& cfg_;
    ControlView& view_;
    Metronome& metronome_;
    const Clock& clock_;
    std::function<bool()> save_;
    std::function<void()> config_changed_;
};

}  // namespace ritmora
