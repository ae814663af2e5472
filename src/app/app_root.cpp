// The start-up sequence: each numbered step is one step of the program's construction order.
#include "app/app_root.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "app/about_dialog.h"
#include "app/app_remote.h"
#include "app/display_presenter.h"
#include "app/links.h"
#include "app/main_window.h"
#include "app/ritmora_app.h"
#include "audio/device_catalog.h"
#include "platform/single_instance.h"
#include "settings/hostapi_lists.h"
#include "settings/settings_window.h"
#include "version.h"
#include "web/static_files.h"
#include "web/web_server.h"

namespace ritmora {

namespace {

// The configured port as the server takes it; out of range gives -1, which it refuses with a line.
int web_port_of(std::int64_t port) {
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) return -1;
    return static_cast<int>(port);
}

// The controller as the settings window sees it.
class AppSettingsHost final : public SettingsHost {
public:
    AppSettingsHost(RitmoraApp& app, DisplayPresenter& presenter, std::function<void(const QString&)> open_url,
                    audio::DeviceCatalog& devices)
        : app_(app), presenter_(presenter), open_url_(std::move(open_url)), devices_(devices) {}
    Config& cfg() override { return app_.config(); }
    bool running() const override { return app_.running(); }
    void stop() override { app_._stop(); }
    void start() override { app_._start(); }
    void on_settings_changed() override { app_.on_settings_changed(); }
    bool save_config(std::string* error) override { return app_.save_config_file(error); }
    void set_icon(QWidget* window) override { presenter_._set_icon(window); }
    std::optional<std::size_t> link_peers() const override { return app_.link_peers(); }
    bool link_available() const override { return ritmora::link_available(); }
    void open_url(const QString& url) override { open_url_(url); }
    audio::DeviceCatalog& devices() override { return devices_; }

private:
    RitmoraApp& app_;
    DisplayPresenter& presenter_;
    std::function<void(const QString&)> open_url_;
    audio::DeviceCatalog& devices_;
};

}  // namespace

AppRoot::AppRoot(AppDeps deps) : deps_(std::move(deps)) {
    if (deps_.clock) {
        clock_ = deps_.clock;
    } else {
        own_clock_ = std::make_unique<SystemClock>();
        clock_ = own_clock_.get();
    }
    if (deps_.timers) {
        timers_ = deps_.timers;
    } else {
        own_timers_ = std::make_unique<QtTimers>(*clock_);
        timers_ = own_timers_.get();
    }
    if (!deps_.backends.make_engine || !deps_.backends.make_sender) {
        SessionBackends real = SessionBackends::real(*clock_);
        if (!deps_.backends.make_engine) deps_.backends.make_engine = real.make_engine;
        if (!deps_.backends.make_sender) deps_.backends.make_sender = real.make_sender;
    }

    // 1. The Windows taskbar identity.
    set_app_user_model_id((std::string("Oxmere.Ritmora.") + VERSION).c_str());
    // 2. The window: title, background; the size is fixed by the visibility rule. Its close
    // request runs the close sequence.
    MainWindowActions a;
    a.open_settings = [this] { _open_settings(); };
    a.open_manual = [this] { _open_url(QString::fromUtf8(links::MANUAL_URL)); };
    a.open_about = [this] { _open_about(); };
    a.open_mini = [this] { presenter_->_open_mini(); };
    a.toggle = [this] { app_->_toggle(); };
    a.resync = [this] { app_->_resync(); };
    a.toggle_click = [this] { app_->_toggle_click(); };
    a.toggle_beat_widget = [this] { presenter_->_toggle_beat_widget(); };
    a.toggle_lock = [this] { app_->_toggle_lock(); };
    a.div2 = [this] { app_->_bpm_div2(); };
    a.mul2 = [this] { app_->_bpm_mul2(); };
    a.tap = [this] { app_->_tap(); };
    a.reset_tap_prior = [this] { app_->_reset_tap_prior(); };
    a.apply_preset = [this](const std::string& name) { app_->_apply_preset_live(name); };
    window_ = std::make_unique<MainWindow>(std::move(a), [this] { app_->_on_close(); });
    // The program ends through the close sequence, never because its last window was hidden.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // 3. and 4. The configuration and the state.
    ControllerParts parts;
    parts.config_file = deps_.config_file;
    parts.clock = clock_;
    parts.timers = timers_;
    parts.backends = deps_.backends;
    parts.click = deps_.click;
    parts.make_link = deps_.make_link;
    parts.settings_tcp_status = [this](const std::string& label, bool connected) {
        _settings_update_tcp_status(label, connected);
    };
    parts.close_settings = [this] { _close_settings_window(); };
    parts.close_services = [this] { _close_web_server(); };
    parts.quit = [this] {
        if (deps_.quit)
            deps_.quit();
        else
            QCoreApplication::exit(0);
    };
    app_ = std::make_unique<RitmoraApp>(std::move(parts));
    RitmoraApp& app = *app_;

    PresenterActions pa;
    pa.is_running = [&app] { return app.running(); };
    pa.toggle = [&app] {
        if (!app.closing()) app._toggle();
    };
    pa.resync = [&app] {
        if (!app.closing()) app._resync();
    };
    pa.quit = [&app] {
        if (!app.closing()) app._on_close();
    };
    pa.tap = [&app] { app._tap(); };
    pa.reset_tap_prior = [&app] { app._reset_tap_prior(); };
    pa.refreeze = [&app] { app.refreeze_layout(); };
    pa.engine_status = [&app] { return app.engine_status(); };
    pa.show_dialog = deps_.show_dialog;
    presenter_ = std::make_unique<DisplayPresenter>(*window_, app.state(), app.readings(), app.config(), *clock_,
                                                    *timers_, std::move(pa));
    app.attach_view(*presenter_);

    // 5. to 9.
    window_->ui()._build_ui();
    app.settle_config_file();
    presenter_->install_displays();
    presenter_->fill_presets(app.config().presets, app.config().preset);
    app._apply_ui_visibility();
    presenter_->apply_window_icon();
    _validate_saved_device();
    presenter_->refresh_targets(app.config().targets);
    // 10. and 11. The ticks run now and re-arm themselves.
    app.start_ticks();
    // 12. The close request reaches _on_close through the window's close relay (step 2).
    // 13. The web remote.
    _create_web_server();
    // 14. Minimise to tray.
    presenter_->install_tray_handler();
    // 15. and 16. Autostart and the re-freeze once the first layout has settled.
    app.arm_startup_timers();
}

AppRoot::~AppRoot() {
    // The web server's threads read the controller: they end first.
    _web_server.reset();
    remote_.reset();
}

void AppRoot::_open_url(const QString& url) {
    if (deps_.open_url)
        deps_.open_url(url);
    else
        QDesktopServices::openUrl(QUrl(url));
}

void AppRoot::_open_about() {
    AboutDialog::open(window_.get(), [this](const QString& url) { _open_url(url); });
}

audio::DeviceCatalog& AppRoot::_devices() {
    if (deps_.devices) return *deps_.devices;
    if (!own_devices_) own_devices_ = audio::make_system_catalog();
    return *own_devices_;
}

// Checks the stored input device against the devices present (may rewrite device fields).
void AppRoot::_validate_saved_device() {
    audio::DeviceCatalog& devices = _devices();
    Config& cfg = app_->config();
    const audio::AudioSnapshot pa = devices.snapshot();
    // The loopback facility is asked only for a stored loopback choice.
    const audio::LoopbackList lb = cfg.audio_loopback ? devices.loopback_endpoints() : audio::LoopbackList{};
    validate_saved_device(cfg, pa, lb);
}

// Creates the web remote on `web_port` and starts it when `web_enabled` is set. The page comes
// from the "webui" folder next to the program (the build tree), else from the data directory that
// lies at a fixed place relative to the installed program, whatever the prefix. A port
// that cannot be opened leaves the remote off with one line on stderr.
void AppRoot::_create_web_server() {
    const Config& cfg = app_->config();
    // A value of the wrong type keeps its default in the record; the remote does not run on it.
    for (const char* key : {"web_enabled", "web_port", "web_allowed_origins"}) {
        if (auto err = cfg.type_error(key)) {
            std::fprintf(stderr, "ritmora: web remote off: %s\n", err->c_str());
            return;
        }
        if (!cfg.web_enabled) break;
    }
    WebServerOptions options;
    if (const auto bin = program_dir(); !bin.empty()) options.data_dir = (bin / RITMORA_DATA_REL).lexically_normal();
    options.allowed_origins = cfg.web_allowed_origins;
    const Clock* clock = clock_;
    options.clock = [clock] { return clock->now(); };
    try {
        auto remote = std::make_unique<AppRemote>(*app_);
        auto server = std::make_unique<WebServer>(*remote, web_port_of(cfg.web_port), std::move(options));
        if (cfg.web_enabled) server->start();
        remote_ = std::move(remote);
        _web_server = std::move(server);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ritmora: web remote off: %s\n", e.what());
    }
}

void AppRoot::_close_web_server() {
    _web_server.reset();
    remote_.reset();
}

void AppRoot::_open_settings() {
    if (_settings_win) {
        _settings_win->raise();
        _settings_win->activateWindow();
        return;
    }
    if (!settings_host_)
        settings_host_ = std::make_unique<AppSettingsHost>(
            *app_, *presenter_, [this](const QString& url) { _open_url(url); }, _devices());
    _settings_win = SettingsWindow::open(*settings_host_, app_->tcp_status(), window_.get());
}

void AppRoot::_settings_update_tcp_status(const std::string& label, bool connected) {
    if (auto* w = qobject_cast<SettingsWindow*>(_settings_win.data())) w->update_tcp_status(label, connected);
}

// The window goes without Save or Cancel: its edits are lost, the configuration stays as it is.
void AppRoot::_close_settings_window() {
    if (_settings_win) delete _settings_win.data();
}

}  // namespace ritmora
