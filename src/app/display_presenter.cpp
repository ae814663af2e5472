// Readings to widgets: the live displays, the tray, the window icon and the mini window. Each
// poll pass copies the readings into stores that keep their capacity and hands them to the
// widgets, which repaint only what moved.
#include "app/display_presenter.h"

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>

#include "app/main_window.h"
#include "icon/metronome_icon.h"
#include "icon/window_icon.h"
#include "version.h"
#include "widgets/bar_indicator.h"
#include "widgets/beat_wheel.h"
#include "widgets/level_meter.h"
#include "widgets/mini_window.h"
#include "widgets/tray_icon.h"

namespace ritmora {

namespace {

constexpr int TRAY_IMAGE_PX = 64;

// Sends a primary press on a widget to the controller instead of the widget.
class PressRelay : public QObject {
public:
    // The target is the relay's parent, so Qt deletes the relay together with the widget and no
    // pointer to it has to be kept.
    PressRelay(QWidget* target, std::function<void()> fn) : QObject(target), fn_(std::move(fn)) {
        target->installEventFilter(this);
    }

protected:
    // Qt delivers the second press of a quick pair as a double click instead of a press, so both
    // types count; otherwise every other fast click would be lost. Returning true ends the
    // delivery, so the widget never sees the press, while other buttons pass through untouched.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::MouseButtonPress && e->type() != QEvent::MouseButtonDblClick) return false;
        if (static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton) return false;
        fn_();
        return true;
    }

private:
    std::function<void()> fn_;
};

}  // namespace

DisplayParts::DisplayParts() = default;

// The mini window has no parent, so it has to be deleted here. The QPointer reads null if the
// window is already gone, and deleting null does nothing.
DisplayParts::~DisplayParts() { delete mini.data(); }

// All but the actions are kept as references, so those objects must outlive the presenter. In
// return, each pass sees the current state and settings without being told of a change.
DisplayPresenter::DisplayPresenter(MainWindow& window, const AppState& st, const EngineReadings& readings,
                                   const Config& cfg, const Clock& clock, Timers& timers, PresenterActions actions)
    : window_(window),
      st_(st),
      readings_(readings),
      cfg_(cfg),
      clock_(clock),
      actions_(std::move(actions)),
      timers_(timers),
      displays_(std::make_unique<DisplayParts>()) {}

DisplayPresenter::~DisplayPresenter() {
    // The pending callback captures this object and must not fire after it is gone.
    if (_status_clear_id) timers_.cancel(_status_clear_id);
}

// Needs the built window, since it uses its labels and slots. Until this has run the display
// pointers are null, and the update methods return early on that.
void DisplayPresenter::install_displays() {
    MainWindowUi& ui = window_.ui();
    DisplayParts& d = *displays_;
    // Labels that change many times a second get a fixed size, so a new text never asks the
    // whole window for a new layout.
    for (QLabel* l : {ui._vu_db_label, ui._beat_num_label}) l->setFixedSize(l->minimumWidth(), l->sizeHint().height());
    d.meter = new LevelMeter(nullptr, ui._vu_db_label);
    ui.install(DisplaySlot::LevelMeter, d.meter);
    d.wheel = new BeatWheel(nullptr, [this] { return clock_.now(); });
    // Before install copies the tooltip over, so the tooltip still sees the press first.
    new PressRelay(d.wheel, [this] { _toggle_beat_widget(); });
    ui.install(DisplaySlot::BeatIndicator, d.wheel);
    d.bar = new BarIndicator(nullptr, ui._beat_num_label);
    ui.install(DisplaySlot::BarIndicator, d.bar);
    d.monitor = new AlgoMonitor(nullptr, [this] { actions_.reset_tap_prior(); });
    ui.install(DisplaySlot::EngineMonitor, d.monitor);
}

// ---- Looks the policy and the metronome ask for.

void DisplayPresenter::set_bpm_label(const std::string& text) {
    window_.ui().set_bpm_text(QString::fromStdString(text));
    // The mini window exists only while it is open; a later one takes its first text from the main
    // readout.
    if (displays_->mini) displays_->mini->set_bpm_text(QString::fromStdString(text));
}
void DisplayPresenter::show_factor_look(bool active) { window_.ui().set_factor_look(active); }
void DisplayPresenter::show_lock_look(LockLook look) { window_.ui().set_lock_look(look); }
LockLook DisplayPresenter::lock_look() const { return window_.ui().lock_look(); }
void DisplayPresenter::show_active_preset(const std::string& name) { window_.ui()._update_preset_buttons(name); }
std::string DisplayPresenter::status_text() const { return window_.status_text(); }
void DisplayPresenter::set_status(const std::string& text) { window_.set_status(text); }

void DisplayPresenter::set_status_transient(const std::string& text, int ms) {
    // Drops the end of an earlier message, so it can't cut this one short. With one message at 0
    // ms and another at 2000 ms, both lasting 3000 ms, the second stays until 5000 ms instead of
    // vanishing at 3000 ms.
    if (_status_clear_id) timers_.cancel(_status_clear_id);
    set_status(text);
    _status_clear_id = timers_.after_ms(ms, [this] { _clear_transient_status(); });
}

void DisplayPresenter::_clear_transient_status() {
    // The timer has fired, so its id is forgotten first; 0 means nothing is pending. The resting
    // text is chosen now and not when the message was set, because the session may have started or
    // stopped in between.
    _status_clear_id = 0;
    set_status(actions_.is_running() ? "Listening…" : "Stopped.");
}

void DisplayPresenter::update_bar() {
    if (displays_->bar) displays_->bar->set_bar_beat(st_._bar_beat);
}

// ---- Session looks.

void DisplayPresenter::show_running() { window_.ui().set_running_look(true); }

// The wheel and the bar are redrawn from the shared state as it stands, so that state has to be
// reset before this call for them to show the stopped look.
void DisplayPresenter::show_stopped() {
    MainWindowUi& ui = window_.ui();
    _peak_levels.clear();
    ui.clear_target_errors();
    ui.set_lock_look(LockLook::Unlocked);
    ui.set_running_look(false);
    set_bpm_label("--.-");
    update_beat_wheel();
    update_bar();
    ui._vu_db_label->setText(QString::fromUtf8("-∞  "));
}

void DisplayPresenter::flash_target(const std::string& label) { window_.ui()._flash_target_dot(label); }
void DisplayPresenter::show_target_error(const std::string& label, bool has_error) {
    window_.ui()._set_target_error(label, has_error);
}
void DisplayPresenter::refresh_targets(const Json& targets) { window_.ui()._refresh_dots(targets); }
void DisplayPresenter::fill_presets(const Json& presets, const std::string& active) {
    window_.ui()._fill_preset_bar(presets, active);
}
void DisplayPresenter::set_link_peers(std::optional<std::size_t> peers) { window_.ui().set_link_peers(peers); }
void DisplayPresenter::set_click_active(bool active) { window_.ui().set_click_active(active); }
void DisplayPresenter::apply_visibility(const Config& cfg) { window_.apply_visibility(cfg); }

void DisplayPresenter::follow_settings(const Config& cfg) {
    if (displays_->mini) displays_->mini->set_always_on_top(cfg.mini_always_on_top);
}

void DisplayPresenter::show_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    const QString t = QString::fromStdString(title), body = QString::fromStdString(text);
    // A supplied handler replaces the message box completely, so a caller can take the dialogs
    // without a modal window opening.
    if (actions_.show_dialog) {
        actions_.show_dialog(kind, t, body);
        return;
    }
    if (kind == DialogKind::Error)
        QMessageBox::critical(&window_, t, body);
    else
        QMessageBox::warning(&window_, t, body);
}

void DisplayPresenter::hide_main() { window_.hide(); }

// ---- Level meter, beat and bar indicators.

void DisplayPresenter::update_vu() {
    DisplayParts& d = *displays_;
    if (!d.meter) return;
    readings_.levels_into(d.levels_in);
    // The readings arrive as doubles and the meter takes floats; assign converts them and reuses
    // the capacity of the store.
    d.levels.assign(d.levels_in.begin(), d.levels_in.end());
    // Taken before the update, because the update is what can change the height.
    const int height_before = d.meter->meter_height();
    d.meter->update_levels(d.levels);
    const std::vector<double>& peaks = d.meter->peaks();
    _peak_levels.assign(peaks.begin(), peaks.end());
    // A channel count change gives the meter another height: the window follows at once, or as
    // soon as it is back from the tray or the mini window (hidden, its layout is not redone).
    if (d.meter->meter_height() != height_before) d.refreeze_pending = true;
    // The flag carries the change over passes where the window is hidden. If the height changes in
    // the tray, the next pass already finds equal heights before and after, and only the flag
    // still knows that a new layout is due. It is cleared here, so one change gives one call.
    if (d.refreeze_pending && window_.isVisible() && !window_.ui().vu_row->isHidden()) {
        d.refreeze_pending = false;
        actions_.refreeze();
    }
}

void DisplayPresenter::update_beat_wheel() {
    if (!displays_->wheel) return;
    BeatState s;
    s.running = st_._running;
    s.metro_period_ms = st_._metro_period_ms;
    s.next_tick_time = st_._next_tick_time;
    s.beat_flash_until = st_._beat_flash_until;
    displays_->wheel->update_beat_wheel(s);
}

// The wheel owns the mode; the member only mirrors it after the switch. The redraw follows at
// once, so the click shows without waiting for the next poll pass.
void DisplayPresenter::_toggle_beat_widget() {
    if (!displays_->wheel) return;
    displays_->wheel->toggle_mode();
    _beat_wheel_mode = displays_->wheel->pie_mode();
    update_beat_wheel();
}

// ---- Engine monitor.

void DisplayPresenter::update_algo_monitor() {
    DisplayParts& d = *displays_;
    if (!d.monitor) return;
    AlgoReadings& a = d.algo;
    // The onsets come as a packed vector<bool>, so they pass through a store of their own and are
    // then widened to one 0 or 1 per element for the monitor.
    readings_.odf_into(a.flux, a.thr, d.ons, EngineReadings::ODF_LEN);
    a.ons.resize(d.ons.size());
    for (std::size_t i = 0; i < d.ons.size(); ++i) a.ons[i] = d.ons[i] ? 1 : 0;
    readings_.acf_into(a.conf, a.fix);
    readings_.history_into(a.bpm_history);
    // Read from the settings on each pass, so a changed tempo range reaches the monitor without an
    // extra call.
    a.bpm_min = cfg_.min_bpm;
    a.bpm_max = cfg_.max_bpm;
    readings_.curve_into(a.acf_bpms, a.acf_scores, a.acf_peak_bpm);
    const EngineStatus s = actions_.engine_status();
    a.beat_grid_beats = s.beat_grid_beats;
    a.beat_grid_active = s.beat_grid_active;
    a.prior_bpm = s.prior_bpm;
    a.tap_prior_active = s.tap_prior_active;
    a.prior_adapted = s.prior_adapted;
    d.monitor->update_algo_monitor(a);
}

// ---- Window icon.

void DisplayPresenter::apply_window_icon() {
    displays_->icon_file = icon::WindowIconFile::create();  // null on failure: the default icon stays
    if (displays_->icon_file) displays_->icon_file->apply(&window_);
}

void DisplayPresenter::_set_icon(QWidget* window) const {
    if (displays_->icon_file) displays_->icon_file->apply(window);
}

void DisplayPresenter::delete_icon_file() {
    if (displays_->icon_file) displays_->icon_file->remove();
}

// ---- Tray.

void DisplayPresenter::install_tray_handler() {
    // A second call keeps the existing tray icon and its callbacks.
    if (displays_->tray) return;
    TrayCallbacks cb;
    cb.is_running = actions_.is_running;
    cb.on_toggle = actions_.toggle;
    cb.on_resync = actions_.resync;
    cb.on_quit = actions_.quit;
    displays_->tray = new TrayIcon(&window_, QIcon(QPixmap::fromImage(icon::make(TRAY_IMAGE_PX))),
                                   QString::fromUtf8(VERSION), std::move(cb));
}

void DisplayPresenter::set_tray_title(const std::string& text) {
    // The title is passed on only while the app sits in the tray; at other times the text is
    // dropped, not stored.
    if (displays_->tray && displays_->tray->in_tray()) displays_->tray->update_title(QString::fromStdString(text));
}

void DisplayPresenter::close_tray() {
    // Set before the rest: from here on the mini window no longer opens, a queued close of it does
    // nothing, and close_mini() leaves the main window hidden.
    closing_ = true;
    if (_status_clear_id) timers_.cancel(_status_clear_id);
    // Zeroed so that the destructor does not cancel the same timer again.
    _status_clear_id = 0;
    if (!displays_->tray) return;
    // Minimising is unhooked before the tray stops, so it can't send the window to a tray that is
    // shutting down.
    displays_->tray->set_minimise_handler(false);
    displays_->tray->stop();
}

// ---- Mini window.

void DisplayPresenter::_open_mini() {
    if (closing_) return;
    DisplayParts& d = *displays_;
    // At most one mini window exists; asking again brings it to the front.
    if (d.mini) {
        d.mini->show();
        d.mini->raise();
        d.mini->activateWindow();
        return;
    }
    // The main window is about to be hidden in favour of the mini window, so the tray stops
    // handling its minimise until close_mini() turns that on again.
    if (d.tray) d.tray->set_minimise_handler(false);
    window_.hide();
    MiniWindowCallbacks cb;
    cb.on_tap = actions_.tap;
    // Called from inside the mini window's own handlers: it is destroyed once they are done.
    cb.on_close = [this] {
        // The queued call runs from the event loop, after the current handler has returned. Qt
        // drops it if the main window is destroyed first.
        QMetaObject::invokeMethod(
            &window_,
            [this] {
                // Tested when the call runs, since closing may have begun after it was queued.
                if (!closing_) close_mini();
            },
            Qt::QueuedConnection);
    };
    const QIcon icon = d.icon_file ? d.icon_file->icon() : QIcon();
    d.mini = new MiniWindow(nullptr, std::move(cb), cfg_.mini_always_on_top, icon);
    // set_bpm_label() reaches the mini window only once it exists, so the current readout is
    // copied over; otherwise it would lack the tempo until the next change.
    d.mini->set_bpm_text(window_.ui()._lbl_bpm->text());
    d.mini->show();
}

// Also works with no mini window open: it then just brings the main window back.
void DisplayPresenter::close_mini() {
    DisplayParts& d = *displays_;
    if (MiniWindow* m = d.mini.data()) {
        // Cleared before the delete, so code that runs during the destruction already finds no
        // mini window.
        d.mini = nullptr;
        delete m;
    }
    if (closing_) return;  // the close sequence hides the main window itself
    window_.show();
    window_.raise();
    window_.activateWindow();
    if (d.tray) d.tray->set_minimise_handler(true);
}

}  // namespace ritmora
