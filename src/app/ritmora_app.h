#pragma once
// The main window and session controller: holds the application state, starts and stops the
// engine and the OSC sender, turns the engine's callbacks into UI events drained every 20 ms,
// and carries the operator's controls (BPM policy, metronome, presets).
// Thread contract: constructed, shown and operated on the UI thread. The engine callbacks run on
// the audio thread and only store readings or post to `_ui_queue`. The const readers and the
// post_* commands are safe from any thread and never wait for the UI thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include "app/app_state.h"
#include "app/bpm_policy.h"
#include "app/control_view.h"
#include "app/engine_readings.h"
#include "app/main_window_ui.h"
#include "app/metronome.h"
#include "app/preset_gates.h"
#include "app/session_ports.h"
#include "app/timing.h"
#include "app/ui_event_queue.h"
#include "config/config.h"
#include "link/tempo_link.h"
#include "settings/settings_host.h"

namespace ritmora {

namespace audio {
class DeviceCatalog;
}

struct DisplayParts;

enum class DialogKind { Error, Warning };

// What the application takes from its surroundings; every empty member gets the production one.
struct AppDeps {
    // The configuration file, read at construction and written by every save.
    std::filesystem::path config_file;
    const Clock* clock = nullptr;
    Timers* timers = nullptr;
    SessionBackends backends;
    ClickPlayer* click = nullptr;
    // Modal message box; returns when dismissed.
    std::function<void(DialogKind, const QString& title, const QString& text)> show_dialog;
    // Ends the main loop (status 0).
    std::function<void()> quit;
    std::function<void(const QString& url)> open_url;
    // The sound card's devices, for the start-up check and the settings window.
    audio::DeviceCatalog* devices = nullptr;
    // The Link session, made at the first start with Link on (default: Ableton Link).
    std::function<std::unique_ptr<TempoLink>(double quantum)> make_link;
};

class RitmoraApp : public QMainWindow, private ControlView {
    Q_OBJECT
public:
    static constexpr int POLL_MS = 20;
    static constexpr int BLINK_MS = 300;
    static constexpr int AUTOSTART_MS = 300;
    static constexpr int REFREEZE_MS = 200;
    static constexpr int STATUS_MS = 3000;
    static constexpr double DROP_LOG_INTERVAL_S = 1.0;

    explicit RitmoraApp(AppDeps deps);
    ~RitmoraApp() override;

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
    void _open_settings();
    void on_settings_changed();
    void _open_about();
    void _open_mini();
    void _toggle_click();
    void _stop_click();
    void _toggle_beat_widget();
    void _set_bpm_label(const std::string& text);
    void _set_status_transient(const std::string& msg, int ms = STATUS_MS);
    void _clear_transient_status();
    void _apply_ui_visibility();
    void _on_close();

    // The live configuration. Changes made through it reach the other threads and the window
    // at on_settings_changed.
    Config& config() { return _cfg; }
    const std::filesystem::path& config_file() const { return deps_.config_file; }
    const std::map<std::string, bool>& tcp_status() const { return _tcp_status; }
    // Puts a live display in its place in the window and re-freezes the window size.
    void install_display(DisplaySlot slot, QWidget* widget);
    // Fixes the window at its natural size again (a display changed its height).
    void refreeze_layout() { _apply_ui_visibility(); }
    // The temporary window icon becomes the icon of another top-level window too (if it exists).
    void _set_icon(QWidget* window) const;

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

    // For tests and the display widgets.
    const AppState& state() const { return st_; }
    AppState& mutable_state() { return st_; }
    MainWindowUi& ui() { return *ui_; }
    UiEventQueue& ui_queue() { return _ui_queue; }
    BpmPolicy& policy() { return *policy_; }
    Metronome& metronome() { return *metronome_; }
    const std::vector<double>& peak_levels() const { return _peak_levels; }
    bool beat_wheel_mode() const { return _beat_wheel_mode; }
    const DisplayParts& displays() const { return *displays_; }
    EngineControl* engine() const { return links_.engine.get(); }
    OscOut* sender() const { return links_.sender.get(); }
    std::uint64_t sessions_started() const { return session_seq_; }

public slots:
    // Runs the close sequence on the UI thread; safe from any thread (signal handlers' relay).
    void request_close();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // ControlView
    void set_bpm_label(const std::string& text) override { _set_bpm_label(text); }
    void show_factor_look(bool active) override;
    void show_lock_look(LockLook look) override;
    LockLook lock_look() const override;
    void show_active_preset(const std::string& name) override;
    std::string status_text() const override;
    void set_status(const std::string& text) override;
    void set_status_transient(const std::string& text, int ms) override { _set_status_transient(text, ms); }
    void update_bar() override { _update_bar(); }

    void _construct();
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
    void _show_dialog(DialogKind kind, const QString& title, const QString& text);
    void _show_click_problem(const ClickProblem& problem);
    template <class F>
    void _post_call(F&& f);

    // Display hooks (display_hooks.cpp): the live displays, the tray, the icon, the mini window.
    void _install_displays();
    void _update_vu();
    void _update_beat_wheel();
    void _update_bar();
    void _update_algo_monitor();
    void _apply_window_icon();
    void _update_tray_title(const std::string& text);
    void _install_tray_handler();
    void _close_tray();
    void _delete_icon_file();
    void _close_mini();
    void _mini_set_bpm_text(const std::string& text);

    // Start-up and settings hooks (startup_hooks.cpp).
    void _validate_saved_device();
    void _create_web_server();
    void _close_web_server();  // waits for its open requests, a few seconds at most
    void _settings_update_tcp_status(const std::string& label, bool connected);
    void _close_settings_window();
    audio::DeviceCatalog& _devices();

    // Collaborators.
    AppDeps deps_;
    std::unique_ptr<Clock> own_clock_;
    std::unique_ptr<QtTimers> own_timers_;
    std::unique_ptr<ClickPlayer> own_click_;
    std::unique_ptr<audio::DeviceCatalog> own_devices_;
    std::unique_ptr<SettingsHost> settings_host_;
    const Clock* clock_ = nullptr;
    Timers* timers_ = nullptr;
    ClickPlayer* click_ = nullptr;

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
    std::vector<double> _peak_levels;
    bool _beat_wheel_mode = true;
    TimerId _status_clear_id = 0;
    TimerId poll_id_ = 0, blink_id_ = 0, autostart_id_ = 0, refreeze_id_ = 0;
    QPointer<QWidget> _settings_win, _mini_win;
    std::shared_ptr<void> _web_server;
    std::uint64_t session_seq_ = 0;
    std::uint64_t current_session_ = 0;  // 0 while no session runs
    bool closing_ = false;
    std::uint64_t logged_osc_drops_ = 0, logged_ui_drops_ = 0;
    double drops_logged_at_ = 0.0;

    std::unique_ptr<MainWindowUi> ui_;
    std::unique_ptr<BpmPolicy> policy_;
    std::unique_ptr<Metronome> metronome_;
    std::unique_ptr<DisplayParts> displays_;
};

}  // namespace ritmora
