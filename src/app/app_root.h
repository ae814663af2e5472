#pragma once
// The composition root: builds the main window, the session controller, the display presenter,
// the web remote and the settings window's host, and wires them together in the order of the
// start-up sequence. Dependencies point one way, from here to the parts.
// Thread contract: constructed, used and destroyed on the UI thread. The web server's request
// threads reach the controller only through AppRemote.

#include <filesystem>
#include <functional>
#include <memory>

#include <QPointer>
#include <QString>

#include "app/session_ports.h"
#include "app/session_view.h"
#include "app/timing.h"
#include "click/click_player.h"
#include "link/tempo_link.h"

class QWidget;

namespace ritmora {

namespace audio {
class DeviceCatalog;
}

class AppRemote;
class DisplayPresenter;
class MainWindow;
class RitmoraApp;
class SettingsHost;
class WebServer;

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

class AppRoot {
public:
    explicit AppRoot(AppDeps deps);
    ~AppRoot();
    AppRoot(const AppRoot&) = delete;
    AppRoot& operator=(const AppRoot&) = delete;

    RitmoraApp& app() { return *app_; }
    MainWindow& window() { return *window_; }
    DisplayPresenter& presenter() { return *presenter_; }

    // Raises the open settings window, or opens one with the last known TCP states.
    void _open_settings();
    void _open_about();

private:
    void _validate_saved_device();
    void _create_web_server();
    void _close_web_server();  // waits for its open requests, a few seconds at most
    void _settings_update_tcp_status(const std::string& label, bool connected);
    void _close_settings_window();
    void _open_url(const QString& url);
    audio::DeviceCatalog& _devices();

    AppDeps deps_;
    std::unique_ptr<Clock> own_clock_;
    std::unique_ptr<QtTimers> own_timers_;
    std::unique_ptr<audio::DeviceCatalog> own_devices_;
    const Clock* clock_ = nullptr;
    Timers* timers_ = nullptr;

    // Destroyed in reverse: the web server first (its threads read the controller), the window last.
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<RitmoraApp> app_;
    std::unique_ptr<DisplayPresenter> presenter_;
    std::unique_ptr<SettingsHost> settings_host_;
    QPointer<QWidget> _settings_win;
    std::unique_ptr<AppRemote> remote_;
    std::unique_ptr<WebServer> _web_server;
};

}  // namespace ritmora
