#pragma once
// The session controller: holds the application state, starts and stops the engine and the OSC
// sender, turns the engine's callbacks into UI events drained every 20 ms, and runs the
// operator's controls through the BPM policy and the metronome. It reaches the screen only
// through SessionView, and the rest of the application through the hooks it is given.
// Thread contract: constructed and operated on the UI thread. The engine callbacks run on the
// audio thread and only store readings or post to `_ui_queue`. The const readers and the post_*
// commands are safe from any thread and never wait for the UI thread.
//
// Who writes what (every field on the UI thread unless said otherwise):
// - `_cfg`: the controller's operations, and through config() the settings window and the
//   start-up device check; other threads read `published_` (PublishedConfig) instead.
// - AppState: `_running`, `_click_enabled`, `_click_output_latency` this controller; the BPM
//   fields (`_web_bpm`, `_bpm_factor`, locks, taps, send times, blink) BpmPolicy; the beat
//   fields (`_metro_period_ms`, `_bar_beat`, `_next_tick_time`, `_beat_flash_until`, the
//   metronome and click-trigger ids and sequence numbers) Metronome; `_auto_locked` PresetGates
//   and stop. Other threads read the atomics.
// - EngineReadings: the audio thread (the callbacks) and stop; readers copy under its seqlock.
// - `_tcp_status`, the session links, the Link session: this controller.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "app/app_state.h"
#include "app/bpm_policy.h"
#include "app/control_view.h"
#include "app/engine_readings.h"
#include "app/metronome.h"
#include "app/preset_gates.h"
#include "app/session_ports.h"
#include "app/session_view.h"
#include "app/timing.h"
#include "app/ui_event_queue.h"
#include "click/click_player.h"
#include "config/config.h"
#include "link/tempo_link.h"

namespace ritmora {

// What the controller takes from the composition.
struct ControllerParts {
    std::filesystem::path config_file;  // read at construction, written by every save
    const Clock* clock = nullptr;
    Timers* timers = nullptr;
    SessionBackends backends;
    ClickPlayer* click = nullptr;  // none: the click output on the configured device
    std::function<std::unique_ptr<TempoLink>(double quantum)> make_link;
    // The settings window's rows follow a TCP target's connection state.
    std::function<void(const std::string& label, bool connected)> settings_tcp_status;
    // The close sequence's steps outside the controller, in this order.
    std::function<void()> close_settings;  // the settings window goes, its edits lost
    std::function<void()> close_services;  // the web remote, after its last request
    std::function<void()> quit;            // ends the main loop
};

class RitmoraApp {
public:
    static constexpr int POLL_MS = 20;
    static constexpr int BLINK_MS = 300;
    static constexpr int AUTOSTART_MS = 300;
    static constexpr int REFREEZE_MS = 200;
    static constexpr int STATUS_MS = 3000;
    static constexpr double DROP_LOG_INTERVAL_S = 1.0;

    // Loads the configuration; nothing runs until attach_view.
    explicit RitmoraApp(ControllerParts parts);
    ~RitmoraApp();
    RitmoraApp(const RitmoraApp&) = delete;
    RitmoraApp& operator=(const RitmoraApp&) = delete;

    // The screen, once it is built (construction step 5): the BPM policy and the metronome are
    // made with it, and the controller draws from then on.
    void attach_view(SessionView& view);
    // Moves an unreadable configuration file aside at start-up (no effect on a readable one).
    void settle_config_file();
    // Construction steps 10 and 11: the poll and blink ticks run now and re-arm themselves.
    void start_ticks();
    // Construction steps 15 and 16: the autostart and the layout re-freeze timers.
    void arm_startup_timers();

    // --- UI thread: the operations the controls, the other windows and posted calls run.
    void _start();
    void _stop();
    void _toggle();
    void _resync();
    void _tap(std::optional<double> t = std::nullopt);
    void _toggle_lock();
    void _bpm_div2();
    void _bpm_mul2();
    void _apply_preset_live(const std::string& name);
    void _reset_tap_prior();
    void on_settings_changed();
    void _toggle_click();
    void _stop_click();
    void _show_click_problem(const ClickProblem& problem);
    void _set_bpm_label(const std::string& text);
    void _set_status_transient(const std::string& msg, int ms = STATUS_MS);
    void _apply_ui_visibility();
    void _on_close();
    // Fixes the window at its natural size again (a display changed its height).
    void refreeze_layout() { _apply_ui_visibility(); }
    // Writes the configuration file; false and *error when it could not be written.
    bool save_config_file(std::string* error);

    // The live configuration. Changes made through it reach the other threads and the window
    // at on_settings_changed.
    Config& config() { return _cfg; }
    const Config& config() const { return _cfg; }
    const std::filesystem::path& config_file() const { return parts_.config_file; }
    const std::map<std::string, bool>& tcp_status() const { return _tcp_status; }
    bool closing() const { return closing_; }
    EngineStatus engine_status() const;

    // --- Any thread: copies of the state, taken under their guards.
    bool running() const { return st_._running; }
    std::optional<double> web_bpm() const { return st_.web_bpm(); }
    double bpm_factor() const { return st_._bpm_factor; }
    bool bpm_locked() const { return st_._bpm_locked; }
    bool auto_locked() const { return st_._auto_locked; }
    int bar_beat() const { return st_._bar_beat; }
    double beat_flash_until() const { return st_._beat_flash_until; }
    int metro_period_ms() const { return st_._metro_period_ms; }
    double next_tick_time() const { return st_._next_tick_time; }
    AcfReading acf() const { return readings_.acf(); }
    std::vector<float> current_levels() const { return readings_.levels(); }
    OdfSnapshot odf(std::size_t newest = EngineReadings::ODF_LEN) const { return readings_.odf(newest); }
    PublishedConfig::View config_view() const { return published_.view(); }
    const EngineReadings& readings() const { return readings_; }
    // Peers in the Link session while Link is on, else no value.
    std::optional<std::size_t> link_peers() const {
        const long n = link_peers_.load(std::memory_order_relaxed);
        return n < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(n));
    }
    const PublishedConfig& published_config() const { return published_; }

    // --- Any thread: commands posted to the UI thread.
    void post_start();
    void post_stop();
    void post_toggle();
    void post_resync();
    void post_toggle_lock();
    void post_div2();
    void post_mul2();
    void post_tap(double arrival);
    void post_preset(const std::string& name);
    // Runs the close sequence on the UI thread (the signal handlers' relay).
    void request_close();

    // For tests and the displays.
    const AppState& state() const { return st_; }
    AppState& mutable_state() { return st_; }
    UiEventQueue& ui_queue() { return _ui_queue; }
    BpmPolicy& policy() { return *policy_; }
    Metronome& metronome() { return *metronome_; }
    EngineControl* engine() const { return links_.engine.get(); }
    OscOut* sender() const { return links_.sender.get(); }
    std::uint64_t sessions_started() const { return session_seq_; }

private:
    void _poll_ui();
    void _log_drops();
    void _handle(UiEvent& ev);
    void _blink_tick();
    bool _save_config();
    bool _move_aside_unreadable_config();
    void _publish_config();
    std::optional<std::string> _session_config_error() const;
    EngineCallbacks _make_engine_callbacks(std::uint64_t session);
    // Link (link_hooks.cpp).
    void _join_link();
    void _leave_link();
    void _update_link_status();
    template <class F>
    void _post_call(F&& f);

    ControllerParts parts_;
    const Clock& clock_;
    Timers& timers_;
    std::unique_ptr<ClickPlayer> own_click_;
    ClickPlayer* click_ = nullptr;
    SessionView* view_ = nullptr;
    QObject post_context_;  // posted calls run in its thread, the UI thread

    // State (the fields of the data model).
    Config _cfg;
    std::string cfg_unreadable_;  // why the file could not be read, until it has been moved aside
    AppState st_;
    EngineReadings readings_;
    PublishedConfig published_;
    PresetGates gates_{published_};
    std::unique_ptr<TempoLink> _link;  // outlives the session's sender, which refers to it
    std::atomic<long> link_peers_{-1};
    SessionLinks links_;
    UiEventQueue _ui_queue;
    std::map<std::string, bool> _tcp_status;
    TimerId poll_id_ = 0, blink_id_ = 0, autostart_id_ = 0, refreeze_id_ = 0;
    std::uint64_t session_seq_ = 0;
    std::uint64_t current_session_ = 0;  // 0 while no session runs
    bool closing_ = false;
    std::uint64_t logged_osc_drops_ = 0, logged_ui_drops_ = 0;
    double drops_logged_at_ = 0.0;

    std::unique_ptr<BpmPolicy> policy_;
    std::unique_ptr<Metronome> metronome_;
};

}  // namespace ritmora
