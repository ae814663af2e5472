// The click toggle. The click output itself (device, stream, latency) is click/click_output.
#include "app/ritmora_app.h"

namespace ritmora {

// The enabled flag picks the direction. Turning on changes no state until both checks and the
// start have succeeded, so each early return leaves the toggle off.
void RitmoraApp::_toggle_click() {
    if (st_._click_enabled) {
        _stop_click();
        return;
    }
    if (_cfg.click_device_name.empty()) {
        view_->show_dialog(DialogKind::Warning, "No click output device",
                           "Choose a click output device in Settings first.");
        return;
    }
    if (_cfg.audio_loopback && click_->conflicts_with_loopback(_cfg.click_device_name, _cfg.audio_device_name)) {
        view_->show_dialog(DialogKind::Warning, "Click output conflict",
                           "The click output device is the same device you are monitoring via Loopback. "
                           "Turning the click on would feed it straight back into the analysis.\n\n"
                           "Please choose a different output device for the click in Settings.");
        return;
    }
    // A value here means the start failed; an empty optional is success.
    if (std::optional<ClickProblem> problem = click_->start()) {
        _show_click_problem(*problem);
        return;
    }
    // Read after the start has succeeded, and stored before the flag says the click is on.
    st_._click_output_latency = click_->output_latency();
    st_._click_enabled = true;
    view_->set_click_active(true);
}

// The flag and the look go off first, then the metronome's trigger is cancelled, and only then
// does the player stop.
void RitmoraApp::_stop_click() {
    st_._click_enabled = false;
    view_->set_click_active(false);
    metronome_->cancel_click_trigger();
    click_->stop();
}

void RitmoraApp::_show_click_problem(const ClickProblem& problem) {
    view_->show_dialog(problem.error ? DialogKind::Error : DialogKind::Warning, problem.title, problem.text);
}

}  // namespace ritmora
