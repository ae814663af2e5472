#pragma once
// The display presenter: the screen as the session controller sees it (SessionView). Each poll
// pass copies the readings into the live displays; it keeps the tray, the window icon and the
// mini window, and relays the looks the policy and the metronome ask for to the main window.
// Thread contract: UI thread only. It reads the controller's state and readings through their
// guards and never writes them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/app_state.h"
#include "app/display_parts.h"
#include "app/engine_readings.h"
#include "app/session_ports.h"
#include "app/session_view.h"
#include "app/timing.h"

class QWidget;

namespace ritmora {

class MainWindow;

// What the displays, the tray and the mini window ask of the controller.
struct PresenterActions {
    std::function<bool()> is_running;
    std::function<void()> toggle, resync, quit, tap, reset_tap_prior;
    // Re-applies the visibility rule (the level meter changed its height).
    std::function<void()> refreeze;
    // The status of the session's engine for the monitor (none while no engine runs).
    std::function<EngineStatus()> engine_status;
    // Modal message box; empty: a QMessageBox over the main window.
    std::function<void(DialogKind, const QString& title, const QString& text)> show_dialog;
};

class DisplayPresenter final : public SessionView {
public:
    DisplayPresenter(MainWindow& window, const AppState& st, const EngineReadings& readings, const Config& cfg,
                     const Clock& clock, Timers& timers, PresenterActions actions);
    ~DisplayPresenter() override;

    // The live displays into their slots of the built window.
    void install_displays();
    // The icon and its temporary file; the default icon stays when it cannot be written.
    void apply_window_icon();
    // Minimise to the tray, when the system has one.
    void install_tray_handler();
    // The temporary window icon becomes the icon of another top-level window too (if it exists).
    void _set_icon(QWidget* window) const;

    void _open_mini();
    void _toggle_beat_widget();

    const DisplayParts& displays() const { return *displays_; }
    const std::vector<double>& peak_levels() const { return _peak_levels; }
    bool beat_wheel_mode() const { return _beat_wheel_mode; }

    // ControlView
    void set_bpm_label(const std::string& text) override;
    void show_factor_look(bool active) override;
    void show_lock_look(LockLook look) override;
    LockLook lock_look() const override;
    void show_active_preset(const std::string& name) override;
    std::string status_text() const override;
    void set_status(const std::string& text) override;
    void set_status_transient(const std::string& text, int ms) override;
    void update_bar() override;

    // SessionView
    void show_running() override;
    void show_stopped() override;
    void set_tray_title(const std::string& text) override;
    void update_vu() override;
    void update_algo_monitor() override;
    void update_beat_wheel() override;
    void flash_target(const std::string& label) override;
    void show_target_error(const std::string& label, bool has_error) override;
    void refresh_targets(const Json& targets) override;
    void fill_presets(const Json& presets, const std::string& active) override;
    void set_link_peers(std::optional<std::size_t> peers) override;
    void set_click_active(bool active) override;
    void apply_visibility(const Config& cfg) override;
    void follow_settings(const Config& cfg) override;
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override;
    void close_tray() override;
    void delete_icon_file() override;
    void close_mini() override;
    void hide_main() override;

private:
    void _clear_transient_status();

    MainWindow& window_;
    const AppState& st_;
    const EngineReadings& readings_;
    const Config& cfg_;
    const Clock& clock_;
    PresenterActions actions_;
    Timers& timers_;
    TimerId _status_clear_id = 0;  // the pending end of a transient status message
    std::unique_ptr<DisplayParts> displays_;
    std::vector<double> _peak_levels;  // the level meter's peak hold
    bool _beat_wheel_mode = true;
    bool closing_ = false;
};

}  // namespace ritmora
