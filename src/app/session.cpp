// The listening session: start, stop, the engine callbacks and the 20 ms poll tick.
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "app/ritmora_app.h"
#include "platform/thread_name.h"

namespace ritmora {

namespace {
// The configuration fields a session reads; a value of the wrong type refuses the start.
constexpr const char* SESSION_KEYS[] = {
    "audio_device_index",
    "audio_device_name",
    "audio_loopback",
    "buffer_size",
    "smoothing",
    "tap_guide_pct",
    "min_bpm",
    "max_bpm",
    "prior_bpm",
    "mul2_gate",
    "div2_gate",
    "targets",
    "multiplier_override_secs",
    "tap_override_secs",
    "lock_override_secs",
    "auto_lock_confidence",
    "metro_hold_on_nobeat",
    "preset",
    "presets",
};
// Upper bound of `buffer_size`, 1048576 frames. It also keeps the casts to int in engine_params_of
// within range.
constexpr std::int64_t MAX_BUFFER_SIZE = 1 << 20;  // frames
constexpr const char* AUDIO_THREAD_NAME = "ritmora-audio";
}  // namespace

// Gives the text of the first problem found, or nullopt when the session may start. Types are
// checked before ranges, so the range checks below work on values of the right type.
std::optional<std::string> RitmoraApp::_session_config_error() const {
    for (const char* key : SESSION_KEYS)
        if (auto err = _cfg.type_error(key)) return err;
    // The hop is half the buffer: 2 frames give a hop of 1, while 1 frame would give a hop of 0.
    if (_cfg.buffer_size < 2 || _cfg.buffer_size > MAX_BUFFER_SIZE)
        return "Configuration error: \"buffer_size\" is " + std::to_string(_cfg.buffer_size) +
               ", it must lie between 2 and " + std::to_string(MAX_BUFFER_SIZE) + " frames";
    // A loopback endpoint is found by its name; its stored index is -1 and the engine does not use it.
    if (!_cfg.audio_loopback && _cfg.audio_device_index &&
        (*_cfg.audio_device_index < 0 || *_cfg.audio_device_index > std::numeric_limits<int>::max()))
        return "Configuration error: \"audio_device_index\" " + std::to_string(*_cfg.audio_device_index) +
               " is no device index";
    return std::nullopt;
}

// Builds sender, Link membership and engine in that order, and sets `running` only once the engine
// has started. Failures caught here are posted, not shown: the poll tick later hands them to
// _handle, which runs _stop and opens the dialog.
void RitmoraApp::_start() {
    if (st_._running || closing_) return;
    // A configuration the session cannot use ends like an engine failure, with its own text.
    if (auto err = _session_config_error()) {
        _ui_queue.post_error(*err);
        return;
    }
    if (!_save_config()) return;

    // The sender of the previous session is still here, because _stop keeps it. The audio thread's
    // pointer is cleared before the object goes, so that on_confidence finds null rather than a
    // dead sender.
    links_.audio_sender = nullptr;
    links_.sender.reset();
    try {
        links_.sender = parts_.backends.make_sender(
            _cfg.targets, [this](const std::string& label) { _ui_queue.post_target_send(label); },
            [this](const std::string& label, bool connected) { _ui_queue.post_tcp_status(label, connected); });
    } catch (const std::exception& e) {
        _ui_queue.post_error(std::string("OSC output could not be set up: ") + e.what());
        return;
    }
    _join_link();
    links_.audio_sender = links_.sender.get();
    // The mark belongs to the replaced sender. Left at 40, it would keep _log_drops silent about
    // the new sender until its count passed 40.
    logged_osc_drops_ = 0;

    EngineParams p = engine_params_of(_cfg);

    // A fresh number for each attempt, copied into the callbacks, lets _handle tell this session's
    // events from those an earlier one left in the queue.
    const std::uint64_t session = ++session_seq_;
    try {
        links_.engine = parts_.backends.make_engine(std::move(p), _make_engine_callbacks(session));
        links_.audio_engine = links_.engine.get();
        current_session_ = session;
        links_.engine->start();
    } catch (const std::exception& e) {
        // The pointer goes before the engine it names. Session 0 makes readings already queued by
        // the failed engine stale, and the posted error leads to _stop, which leaves the Link
        // session joined above.
        links_.audio_engine = nullptr;
        links_.engine.reset();
        current_session_ = 0;
        _ui_queue.post_error(e.what());
        return;
    }
    st_._running = true;
    view_->show_running();
    view_->set_status("Listening…");
    view_->set_tray_title("Listening…");
}

// Also runs with no engine, when the error of a failed start is handled; the remaining steps then
// still put state and screen back.
void RitmoraApp::_stop() {
    metronome_->stop_beats();
    if (links_.engine) {
        links_.audio_engine = nullptr;
        links_.engine->stop();
        links_.engine.reset();
    }
    // No engine session has number 0, so events still queued from this one no longer match and are
    // dropped by _handle.
    current_session_ = 0;
    st_._running = false;
    _leave_link();
    // Cleared only after the engine is gone; earlier, one of its callbacks could put old values
    // back.
    readings_.clear();
    policy_->reset();
    st_._auto_locked = false;
    metronome_->reset_bar();
    view_->show_stopped();
    view_->set_status("Stopped.");
    view_->set_tray_title("Ready");
}

// ---- Engine callbacks: audio thread (on_error: engine thread). They store, append or post only.

EngineCallbacks RitmoraApp::_make_engine_callbacks(std::uint64_t session) {
    // Posted readings carry the session number; values for the displays go straight into
    // `readings_`. Errors carry no number, and _handle does not test them for staleness, so a late
    // one still runs _stop.
    EngineCallbacks cb;
    // The time is taken here, since the poll tick may handle the event a whole poll interval
    // later.
    cb.on_beat = [this, session] { _ui_queue.post_onset(session, clock_.now()); };
    cb.on_bpm = [this, session](std::optional<double> bpm) {
        // An empty reading stays out of the history but is still posted, because it is what tells
        // the UI that the beat was lost.
        if (bpm) readings_.append_history(*bpm);
        _ui_queue.post_bpm(session, bpm);
    };
    cb.on_error = [this](const std::string& message) { _ui_queue.post_error(message); };
    cb.on_level = [this](std::span<const float> levels) {
        // The block callback's thread gets its name once, for per-thread CPU figures.
        thread_local bool named = false;
        if (!named) {
            name_this_thread(AUDIO_THREAD_NAME);
            named = true;
        }
        readings_.set_levels(levels);
    };
    cb.on_beat_phase = [this, session](double t) { _ui_queue.post_beat_phase(session, t); };
    cb.on_debug_odf = [this](double flux, double thr, bool ons) { readings_.append_odf(flux, thr, ons); };
    cb.on_debug_acf = [this, session](double conf, const std::string& fix) {
        readings_.set_acf(conf, fix);
        _ui_queue.post_confidence(session, conf);
    };
    cb.on_debug_acf_curve = [this](std::span<const double> scores, std::span<const double> bpms) {
        readings_.set_curve(scores, bpms);
    };
    cb.on_confidence = [this](double conf) {
        // Bypasses the UI queue. The pointer is loaded once, so the test and the call use the same
        // value; it is null while _start replaces the sender.
        if (OscOut* s = links_.audio_sender.load()) s->send_confidence(conf);
    };
    cb.on_stabilized = [this, session](double bpm) { _ui_queue.post_stabilized(session, bpm); };
    cb.on_tempo_change = [this, session] { _ui_queue.post_tempo_change(session); };
    return cb;
}

// ---- The poll tick.

// Entries lost to a full queue go to the diagnostic output, at most once a second.
void RitmoraApp::_log_drops() {
    // Both counts are running totals, compared with the totals last printed. If 5 were printed and
    // the count reaches 12 half a second later, nothing is printed yet and the mark stays at 5; a
    // tick after the interval then reports 12.
    const std::uint64_t osc = links_.sender ? links_.sender->dropped() : 0;
    const std::uint64_t ui = _ui_queue.dropped();
    if (osc <= logged_osc_drops_ && ui <= logged_ui_drops_) return;
    const double now = clock_.now();
    if (now - drops_logged_at_ < DROP_LOG_INTERVAL_S) return;
    drops_logged_at_ = now;
    if (osc > logged_osc_drops_)
        std::fprintf(stderr, "ritmora: OSC send queue full, %llu messages dropped in this session\n",
                     static_cast<unsigned long long>(osc));
    if (ui > logged_ui_drops_)
        std::fprintf(stderr, "ritmora: UI event queue full, %llu events dropped so far\n",
                     static_cast<unsigned long long>(ui));
    logged_osc_drops_ = osc;
    logged_ui_drops_ = ui;
}

// One tick: drain the events, let the sender work, redraw, arm the next tick. The timer that led
// here has fired, so its id is forgotten first.
void RitmoraApp::_poll_ui() {
    poll_id_ = 0;
    if (closing_) return;
    UiEvent ev;
    // `closing_` is read before each pop and again after the loop, so a close begun while an event
    // was handled ends the tick without touching the view or arming a timer.
    while (!closing_ && _ui_queue.pop(ev)) {
        // Caught per event: a throwing handler loses its own event, while the rest of the queue
        // and the re-arming below go on.
        try {
            _handle(ev);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ritmora: UI event failed: %s\n", e.what());
        }
    }
    if (closing_) return;
    if (OscOut* s = links_.sender.get()) s->tick();
    _log_drops();
    view_->update_vu();
    view_->update_algo_monitor();
    policy_->update_auto_lock_btn();
    view_->update_beat_wheel();
    // Armed last, so ticks cannot overlap; the real period is POLL_MS plus the time the tick took.
    // While an error dialog is open, the next tick waits for it to be dismissed.
    poll_id_ = timers_.after_ms(POLL_MS, [this] { _poll_ui(); });
}

// Session 0 marks an event tied to no session. After session 3 stops, its queued events meet 0,
// and after a restart 4, so they are stale either way.
void RitmoraApp::_handle(UiEvent& ev) {
    // Readings of a session that has ended are dropped: the readout stays at "--.-" after stop.
    const bool stale = ev.session != 0 && ev.session != current_session_;
    switch (ev.kind) {
        case UiEventKind::bpm:
            if (stale) return;
            if (!ev.has_value) {
                // With the hold option set, readout and metronome run on through the gap and only
                // the tray title reports it.
                if (!_cfg.metro_hold_on_nobeat) {
                    policy_->show_no_beat();
                    metronome_->stop_beats();
                    metronome_->reset_bar();
                    view_->update_bar();
                }
                view_->set_tray_title("No beat");
            } else {
                policy_->on_bpm_update(ev.value);
                // The policy gets the engine's own value, the title the scaled one: a reading of
                // 70 with a factor of 2 is formatted as 140.
                view_->set_tray_title(BpmPolicy::format_bpm(ev.value * st_._bpm_factor) + " BPM");
            }
            break;
        case UiEventKind::onset:
            // Onsets flash only while no metronome period is set; otherwise they are ignored here.
            if (!stale && st_._metro_period_ms <= 0) metronome_->flash_beat();
            break;
        case UiEventKind::beat_phase:
            if (!stale) metronome_->phase_correct(ev.value);
            break;
        // The gates and the auto-lock act here, on the UI thread, in the order the engine
        // reported: a confidence posted before a reading decides how that reading is taken.
        case UiEventKind::confidence:
            if (!stale) gates_.on_confidence(st_._auto_locked, ev.value);
            break;
        case UiEventKind::stabilized:
            // A matching session number means `links_.engine` is set, since _start sets both and
            // _stop clears both on this thread.
            if (!stale) gates_.on_stabilized(links_.engine.get(), ev.value);
            break;
        case UiEventKind::tempo_change:
            if (!stale) gates_.on_tempo_change(links_.engine.get());
            break;
        case UiEventKind::target_send: view_->flash_target(ev.text); break;
        case UiEventKind::tcp_status:
            view_->show_target_error(ev.text, !ev.connected);
            // Kept so that a settings window opened later starts with the last known states; the
            // hook below passes on the change itself.
            _tcp_status[ev.text] = ev.connected;
            if (parts_.settings_tcp_status) parts_.settings_tcp_status(ev.text, ev.connected);
            break;
        case UiEventKind::error: {
            std::fprintf(stderr, "ritmora: audio error: %s\n", ev.text.c_str());
            // Stops before the dialog, which blocks until dismissed; the session would otherwise
            // run on behind it.
            _stop();
            view_->show_dialog(DialogKind::Error, "Audio error", ev.text);
            break;
        }
    }
}

}  // namespace ritmora
