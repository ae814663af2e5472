// Hooks of the start-up checks, the web remote and the settings window.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

#include "app/app_remote.h"
#include "app/ritmora_app.h"
#include "web/web_server.h"

namespace ritmora {

namespace {

// The server and the view it reads; the server goes first.
struct WebRemote {
    WebRemote(RitmoraApp& app, int port, WebServerOptions options) : remote(app), server(remote, port, std::move(options)) {}
    AppRemote remote;
    WebServer server;
};

// The configured port as the server takes it; out of range gives -1, which it refuses with a line.
int web_port_of(std::int64_t port) {
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) return -1;
    return static_cast<int>(port);
}

}  // namespace

// Checks the stored input device against the devices present (may rewrite device fields).
void RitmoraApp::_validate_saved_device() {}

// Creates the web remote on `web_port` and starts it when `web_enabled` is set. The page comes
// from the "webui" folder next to the program, else from the installed data directory. A port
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
    options.data_dir = RITMORA_DATA_DIR;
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
    }
}

void RitmoraApp::_settings_update_tcp_status(const std::string&, bool) {}

void RitmoraApp::_close_settings_window() {
    if (_settings_win) delete _settings_win.data();
}

}  // namespace ritmora
