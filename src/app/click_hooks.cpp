// The click toggle. The click output stream itself comes with the click output.
#include "app/ritmora_app.h"

namespace ritmora {

void RitmoraApp::_toggle_click() {
    if (st_._click_enabled) {
        _stop_click();
        return;
    }
    if (_cfg.click_device_name.empty()) {
        _show_dialog(DialogKind::Warning, QStringLiteral("No click output device"),
                     QStringLiteral("Choose a click output device in Settings first."));
        return;
    }
    if (!click_->stream_open()) {
        _show_dialog(DialogKind::Warning, QStringLiteral("Click output device not found"),
                     QStringLiteral("The selected click output device is not available."));
        return;
    }
    st_._click_enabled = true;
    ui_->set_click_active(true);
}

void RitmoraApp::_stop_click() {
    st_._click_enabled = false;
    ui_->set_click_active(false);
    metronome_->cancel_click_trigger();
}

}  // namespace ritmora
