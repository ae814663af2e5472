// Hooks of the start-up checks, the web remote and the settings window.
#include "app/ritmora_app.h"

namespace ritmora {

// Checks the stored input device against the devices present (may rewrite device fields).
void RitmoraApp::_validate_saved_device() {}

// Creates the web remote on `web_port` and starts it when `web_enabled` is set; keep the server
// in `_web_server` so it lives as long as the window.
void RitmoraApp::_create_web_server() {}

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
