/*
 * Builds the controller, looks after its configuration file, passes the operator's controls on to
 * the metronome and the BPM policy, and takes everything down at close. The constructor loads and
 * publishes the configuration, but the controls, the ticks and the saving steps that report on
 * screen work only after attach_view has set the view and made the policy and the metronome.
 * Commands from other threads are queued to the UI thread and run the same operations there. Once
 * closing_ is set, queued commands do nothing and the blink tick no longer re-arms.
 */
#include "app/ritmora_app.h"

#include <cstdio>

#include "click/click_output.h"

namespace ritmora {

// The clock and the timers must not be null, as they are dereferenced here. The references are
// taken from parts_, which is declared first and so already holds the moved parts.
RitmoraApp::RitmoraApp(ControllerParts parts)
    : parts_(std::move(parts)), clock_(*parts_.clock), timers_(*parts_.timers), click_(parts_.click) {
    // A player passed in is used but not owned; own_click_ is filled only when there was none.
    if (!click_) {
        // A stream that stops by itself turns the click off and says why.
        own_click_ = std::make_unique<ClickOutput>(_cfg, timers_, make_system_click_audio(), [this](ClickProblem p) {
            if (st_._click_enabled) _stop_click();
            _show_click_problem(p);
        });
        click_ = own_click_.get();
    }
    // 3. and 4. The configuration and the state.
    _cfg = load_config(parts_.config_file, &cfg_unreadable_);
    _publish_config();
}

RitmoraApp::~RitmoraApp() {
    closing_ = true;
    // The timer callbacks capture this controller or its metronome, so none may stay pending past
    // this point.
    for (TimerId id : {poll_id_, blink_id_, autostart_id_, refreeze_id_, st_._metro_id, st_._click_trigger_id})
        if (id) timers_.cancel(id);
    // Each raw pointer in the links is cleared before the object it refers to is released, and the
    // engine is stopped and gone before the sender.
    links_.audio_engine = nullptr;
    if (links_.engine) links_.engine->stop();
    links_.engine.reset();
    links_.audio_sender = nullptr;
    links_.sender.reset();
}

void RitmoraApp::attach_view(SessionView& view) {
    view_ = &view;
    metronome_ = std::make_unique<Metronome>(st_, links_, *click_, view, clock_, timers_);
    // Made after the metronome, because the policy takes a reference to it.
    policy_ = std::make_unique<BpmPolicy>(
        st_, readings_, links_, _cfg, view, *metronome_, clock_, [this] { return _save_config(); },
        [this] { _publish_config(); });
}

void RitmoraApp::settle_config_file() {
    // Needs the view attached, since the outcome is shown on its status line.
    if (!cfg_unreadable_.empty()) _move_aside_unreadable_config();
}

void RitmoraApp::start_ticks() {
    _poll_ui();
    _blink_tick();
}

void RitmoraApp::arm_startup_timers() {
    if (_cfg.autostart)
        autostart_id_ = timers_.after_ms(AUTOSTART_MS, [this] {
            // The id is zeroed as the timer fires, so that closing does not cancel a timer already
            // spent.
            autostart_id_ = 0;
            _start();
        });
    refreeze_id_ = timers_.after_ms(REFREEZE_MS, [this] {
        refreeze_id_ = 0;
        _apply_ui_visibility();
    });
}

// ---- Configuration.

bool RitmoraApp::_save_config() {
    // An unreadable file that could not be moved aside is never written over.
    if (!cfg_unreadable_.empty() && !_move_aside_unreadable_config()) return false;
    std::string err;
    if (save_config(_cfg, parts_.config_file, &err)) return true;
    std::fprintf(stderr, "ritmora: %s\n", err.c_str());
    return false;
}

bool RitmoraApp::save_config_file(std::string* error) {
    if (ritmora::save_config(_cfg, parts_.config_file, error)) return true;
    std::fprintf(stderr, "ritmora: %s\n", error ? error->c_str() : "the configuration was not saved");
    return false;
}

// The file that could not be read keeps the operator's settings: it goes out of the way of the
// first save, and the status line and stderr say where.
bool RitmoraApp::_move_aside_unreadable_config() {
    std::string err;
    const auto moved = move_aside_config(parts_.config_file, clock_.now(), &err);
    if (!moved) {
        std::fprintf(stderr, "ritmora: configuration file unreadable (%s); not saving over it: %s\n",
                     cfg_unreadable_.c_str(), err.c_str());
        view_->set_status("Configuration file unreadable; cannot move it aside");
        return false;
    }
    std::fprintf(stderr, "ritmora: configuration file unreadable (%s); moved to %s, using the defaults\n",
                 cfg_unreadable_.c_str(), moved->string().c_str());
    view_->set_status("Config unreadable \u2192 " + moved->filename().string());
    // The text doubles as the flag that blocks _save_config. It is cleared only after a successful
    // move, so after a failure the next save tries the move again.
    cfg_unreadable_.clear();
    return true;
}

void RitmoraApp::_publish_config() { published_.publish(_cfg); }

void RitmoraApp::on_settings_changed() {
    // Published first, so that the other threads and the preset gates, which read the published
    // copy, have the new settings before the window is redrawn from _cfg.
    _publish_config();
    view_->refresh_targets(_cfg.targets);
    view_->fill_presets(_cfg.presets, _cfg.preset);
    _apply_ui_visibility();
    view_->follow_settings(_cfg);
}

// The panels' visibility; a hidden click icon also turns the click off.
void RitmoraApp::_apply_ui_visibility() {
    if (!_cfg.show_click_icon && st_._click_enabled) _stop_click();
    view_->apply_visibility(_cfg);
}

// ---- The operator's controls.

void RitmoraApp::_set_bpm_label(const std::string& text) { view_->set_bpm_label(text); }
void RitmoraApp::_set_status_transient(const std::string& msg, int ms) { view_->set_status_transient(msg, ms); }

void RitmoraApp::_toggle() {
    if (st_._running)
        _stop();
    else
        _start();
}
void RitmoraApp::_resync() { metronome_->resync(); }
void RitmoraApp::_tap(std::optional<double> t) { policy_->tap(t); }
void RitmoraApp::_toggle_lock() { policy_->toggle_lock(); }
void RitmoraApp::_bpm_div2() { policy_->bpm_div2(); }
void RitmoraApp::_bpm_mul2() { policy_->bpm_mul2(); }
void RitmoraApp::_apply_preset_live(const std::string& name) { policy_->apply_preset_live(name); }
void RitmoraApp::_reset_tap_prior() { policy_->reset_tap_prior(); }
void RitmoraApp::_blink_tick() {
    blink_id_ = 0;
    if (closing_) return;
    policy_->blink_tick();
    _update_link_status();
    // Armed again only after the work is done, so ticks cannot overlap and the interval counts
    // from the end of the last one.
    blink_id_ = timers_.after_ms(BLINK_MS, [this] { _blink_tick(); });
}

EngineStatus RitmoraApp::engine_status() const {
    if (EngineControl* e = links_.engine.get()) return e->status();
    return EngineStatus{};
}

// ---- Posted calls.

template <class F>
void RitmoraApp::_post_call(F&& f) {
    // The queued connection returns to the caller at once and runs the call in the event loop of
    // post_context_'s thread. closing_ is tested there when the call runs, not when it is posted,
    // so a command queued before the close has no effect after it.
    QMetaObject::invokeMethod(
        &post_context_,
        [this, fn = std::forward<F>(f)]() mutable {
            if (!closing_) fn();
        },
        Qt::QueuedConnection);
}

void RitmoraApp::post_start() {
    _post_call([this] { _start(); });
}
void RitmoraApp::post_stop() {
    _post_call([this] { _stop(); });
}
void RitmoraApp::post_toggle() {
    _post_call([this] { _toggle(); });
}
void RitmoraApp::post_resync() {
    _post_call([this] { _resync(); });
}
void RitmoraApp::post_toggle_lock() {
    _post_call([this] { _toggle_lock(); });
}
void RitmoraApp::post_div2() {
    _post_call([this] { _bpm_div2(); });
}
void RitmoraApp::post_mul2() {
    _post_call([this] { _bpm_mul2(); });
}
void RitmoraApp::post_tap(double arrival) {
    // The arrival instant travels with the call, so the time spent in the queue does not count as
    // part of the tap.
    _post_call([this, arrival] { _tap(arrival); });
}
void RitmoraApp::post_preset(const std::string& name) {
    // The name is captured by value, as the caller's string may be gone when the call runs.
    _post_call([this, name] { _apply_preset_live(name); });
}
void RitmoraApp::request_close() {
    _post_call([this] { _on_close(); });
}

// ---- Close.

void RitmoraApp::_on_close() {
    // A second request, such as a signal after the window was closed, ends here.
    if (closing_) return;
    view_->close_tray();
    if (st_._click_enabled) _stop_click();
    _stop();
    // Set once the click and the session have been stopped; from here on commands still in the
    // queue are dropped.
    closing_ = true;
    // Pointers rather than copies, so that the ids become 0 and the destructor does not cancel the
    // same timers again.
    for (TimerId* id : {&poll_id_, &blink_id_, &autostart_id_, &refreeze_id_}) {
        if (*id) timers_.cancel(*id);
        *id = 0;
    }
    view_->delete_icon_file();
    if (parts_.close_settings) parts_.close_settings();
    view_->close_mini();
    // Written after the session has stopped and the settings window is closed, so the file gets
    // the configuration as those steps leave it.
    _save_config();
    view_->hide_main();
    // Its request threads read the state and post to the controller: it goes before either does.
    if (parts_.close_services) parts_.close_services();
    // Comes last, because it ends the main loop that the steps above still run in.
    if (parts_.quit) parts_.quit();
}

}  // namespace ritmora
