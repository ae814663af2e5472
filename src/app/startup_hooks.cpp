// Hooks of the start-up checks, the web remote and the settings window.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>

#include <QDesktopServices>
#include <QUrl>

#include "app/app_remote.h"
#include "app/ritmora_app.h"
#include "audio/device_catalog.h"
#include "settings/hostapi_lists.h"
#include "settings/settings_window.h"
#include "web/static_files.h"
#include "web/web_server.h"

namespace ritmora {

namespace {

// The server and the view it reads; the server goes first.
struct WebRemote {
    WebRemote(RitmoraApp& app, int port, WebServerOptions options)
        : remote(app), server(remote, port, std::move(options)) {}
    AppRemote remote;
    WebServer server;
};

// The configured port as the server takes it; out of range gives -1, which it refuses with a line.
int web_port_of(std::int64_t port) {
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) return -1;
    return static_cast<int>(port);
}

// The controller as the settings window sees it.
class AppSettingsHost final : public SettingsHost {
public:
    AppSettingsHost(RitmoraApp& app, std::function<void(const QString&)> open_url, audio::DeviceCatalog& devices)
        : app_(app), open_url_(std::move(open_url)), devices_(devices) {}
    Config& cfg() override { return app_.config(); }
    bool running() const override { return app_.running(); }
    void stop() override { app_._stop(); }
    void start() override { app_._start(); }
    void on_settings_changed() override { app_.on_settings_changed(); }
    bool save_config(std::string* error) override {
        if (ritmora::save_config(app_.config(), app_.config_file(), error)) return true;
        std::fprintf(stderr, "ritmora: %s\n", error ? error->c_str() : "the configuration was not saved");
        return false;
    }
    void set_icon(QWidget* window) override { app_._set_icon(window); }
    std::optional<std::size_t> link_peers() const override { return app_.link_peers(); }
    bool link_available() const override { return ritmora::link_available(); }
    void open_url(const QString& url) override { open_url_(url); }
    audio::DeviceCatalog& devices() override { return devices_; }

private:
    RitmoraApp& app_;
    std::function<void(const QString&)> open_url_;
    audio::DeviceCatalog& devices_;
};

}  // namespace

audio::DeviceCatalog& RitmoraApp::_devices() {
    if (deps_.devices) return *deps_.devices;
    if (!own_devices_) own_devices_ = audio::make_system_catalog();
    return *own_devices_;
}

// Checks the stored input device against the devices present (may rewrite device fields).
void RitmoraApp::_validate_saved_device() {
    audio::DeviceCatalog& devices = _devices();
    const audio::AudioSnapshot pa = devices.snapshot();
    // The loopback facility is asked only for a stored loopback choice.
    const audio::LoopbackList lb = _cfg.audio_loopback ? devices.loopback_endpoints() : audio::LoopbackList{};
    validate_saved_device(_cfg, pa, lb);
}

// Creates the web remote on `web_port` and starts it when `web_enabled` is set. The page comes
// from the "webui" folder next to the program (the build tree), else from the data directory that
// lies at a fixed place relative to the installed program, whatever the prefix. A port
// that cannot be opened leaves the remote off with one line on stderr.
void RitmoraApp::_create_web_server() {
    // A value of the wrong type keeps its default in the record; the remote does not run on it.
    for (const char* key : {"web_enabled", "web_port", "web_allowed_origins"}) {
        if (auto err = _cfg.type_error(key)) {
            std::fprintf(stderr, "ritmora: web remote off: %s\n", err->c_str());
            return;
        }
        if (!_cfg.web_enabled) break;
    }
    WebServerOptions options;
    if (const auto bin = program_dir(); !bin.empty()) options.data_dir = (bin / RITMORA_DATA_REL).lexically_normal();
    options.allowed_origins = _cfg.web_allowed_origins;
    const Clock* clock = clock_;
    options.clock = [clock] { return clock->now(); };
    try {
        auto web = std::make_shared<WebRemote>(*this, web_port_of(_cfg.web_port), std::move(options));
        if (_cfg.web_enabled) web->server.start();
        _web_server = std::move(web);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ritmora: web remote off: %s\n", e.what());
    }
}

void RitmoraApp::_close_web_server() { _web_server.reset(); }

void RitmoraApp::_open_settings() {
    if (_settings_win) {
        _settings_win->raise();
        _settings_win->activateWindow();
        return;
    }
    if (!settings_host_) {
        auto open_url = [this](const QString& url) {
            if (deps_.open_url)
                deps_.open_url(url);
            else
                QDesktopServices::openUrl(QUrl(url));
        };
        settings_host_ = std::make_unique<AppSettingsHost>(*this, std::move(open_url), _devices());
    }
    _settings_win = SettingsWindow::open(*settings_host_, _tcp_status, this);
}

void RitmoraApp::_settings_update_tcp_status(const std::string& label, bool connected) {
    if (auto* w = qobject_cast<SettingsWindow*>(_settings_win.data())) w->update_tcp_status(label, connected);
}

// The window goes without Save or Cancel: its edits are lost, the configuration stays as it is.
void RitmoraApp::_close_settings_window() {
    if (_settings_win) delete _settings_win.data();
}

}  // namespace ritmora
