// Hooks of the live displays, the tray, the window icon and the mini window. Each poll pass
// copies the readings into stores that keep their capacity and hands them to the widgets, which
// repaint only what moved.
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>

#include "app/display_parts.h"
#include "app/ritmora_app.h"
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
    PressRelay(QWidget* target, std::function<void()> fn) : QObject(target), fn_(std::move(fn)) {
        target->installEventFilter(this);
    }

protected:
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

DisplayParts::~DisplayParts() { delete mini.data(); }

void RitmoraApp::_install_displays() {
    displays_ = std::make_unique<DisplayParts>();
    DisplayParts& d = *displays_;
    // Labels that change many times a second get a fixed size, so a new text never asks the
    // whole window for a new layout.
    for (QLabel* l : {ui_->_vu_db_label, ui_->_beat_num_label})
        l->setFixedSize(l->minimumWidth(), l->sizeHint().height());
    d.meter = new LevelMeter(nullptr, ui_->_vu_db_label);
    ui_->install(DisplaySlot::LevelMeter, d.meter);
    d.wheel = new BeatWheel(nullptr, [this] { return clock_->now(); });
    // Before install copies the tooltip over, so the tooltip still sees the press first.
    new PressRelay(d.wheel, [this] { _toggle_beat_widget(); });
    ui_->install(DisplaySlot::BeatIndicator, d.wheel);
    d.bar = new BarIndicator(nullptr, ui_->_beat_num_label);
    ui_->install(DisplaySlot::BarIndicator, d.bar);
    d.monitor = new AlgoMonitor(nullptr, [this] { _reset_tap_prior(); });
    ui_->install(DisplaySlot::EngineMonitor, d.monitor);
}

// ---- Level meter, beat and bar indicators.

void RitmoraApp::_update_vu() {
    if (!displays_) return;
    DisplayParts& d = *displays_;
    readings_.levels_into(d.levels_in);
    d.levels.assign(d.levels_in.begin(), d.levels_in.end());
    const int height_before = d.meter->meter_height();
    d.meter->update_levels(d.levels);
    const std::vector<double>& peaks = d.meter->peaks();
    _peak_levels.assign(peaks.begin(), peaks.end());
    // A channel count change gives the meter another height: the window follows at once, or as
    // soon as it is back from the tray or the mini window (hidden, its layout is not redone).
    if (d.meter->meter_height() != height_before) d.refreeze_pending = true;
    if (d.refreeze_pending && isVisible() && !ui_->vu_row->isHidden()) {
        d.refreeze_pending = false;
        refreeze_layout();
    }
}

void RitmoraApp::_update_beat_wheel() {
    if (!displays_) return;
    BeatState s;
    s.running = st_._running;
    s.metro_period_ms = st_._metro_period_ms;
    s.next_tick_time = st_._next_tick_time;
    s.beat_flash_until = st_._beat_flash_until;
    displays_->wheel->update_beat_wheel(s);
}

void RitmoraApp::_update_bar() {
    if (displays_) displays_->bar->set_bar_beat(st_._bar_beat);
}

void RitmoraApp::_toggle_beat_widget() {
    if (!displays_) return;
    displays_->wheel->toggle_mode();
    _beat_wheel_mode = displays_->wheel->pie_mode();
    _update_beat_wheel();
}

// ---- Engine monitor.

void RitmoraApp::_update_algo_monitor() {
    if (!displays_) return;
    DisplayParts& d = *displays_;
    AlgoReadings& a = d.algo;
    readings_.odf_into(a.flux, a.thr, d.ons, EngineReadings::ODF_LEN);
    a.ons.resize(d.ons.size());
    for (std::size_t i = 0; i < d.ons.size(); ++i) a.ons[i] = d.ons[i] ? 1 : 0;
    readings_.acf_into(a.conf, a.fix);
    readings_.history_into(a.bpm_history);
    a.bpm_min = _cfg.min_bpm;
    a.bpm_max = _cfg.max_bpm;
    readings_.curve_into(a.acf_bpms, a.acf_scores, a.acf_peak_bpm);
    EngineStatus s;
    if (EngineControl* e = links_.engine.get()) s = e->status();
    a.beat_grid_beats = s.beat_grid_beats;
    a.beat_grid_active = s.beat_grid_active;
    a.prior_bpm = s.prior_bpm;
    a.tap_prior_active = s.tap_prior_active;
    a.prior_adapted = s.prior_adapted;
    d.monitor->update_algo_monitor(a);
}

// ---- Window icon.

void RitmoraApp::_apply_window_icon() {
    if (!displays_) return;
    displays_->icon_file = icon::WindowIconFile::create();  // null on failure: the default icon stays
    if (displays_->icon_file) displays_->icon_file->apply(this);
}

void RitmoraApp::_set_icon(QWidget* window) const {
    if (displays_ && displays_->icon_file) displays_->icon_file->apply(window);
}

void RitmoraApp::_delete_icon_file() {
    if (displays_ && displays_->icon_file) displays_->icon_file->remove();
}

// ---- Tray.

void RitmoraApp::_install_tray_handler() {
    if (!displays_ || displays_->tray) return;
    TrayCallbacks cb;
    cb.is_running = [this] { return st_._running.load(); };
    cb.on_toggle = [this] {
        if (!closing_) _toggle();
    };
    cb.on_resync = [this] {
        if (!closing_) _resync();
    };
    cb.on_quit = [this] {
        if (!closing_) _on_close();
    };
    displays_->tray = new TrayIcon(this, QIcon(QPixmap::fromImage(icon::make(TRAY_IMAGE_PX))),
                                   QString::fromUtf8(VERSION), std::move(cb));
}

void RitmoraApp::_update_tray_title(const std::string& text) {
    if (displays_ && displays_->tray && displays_->tray->in_tray())
        displays_->tray->update_title(QString::fromStdString(text));
}

void RitmoraApp::_close_tray() {
    if (!displays_ || !displays_->tray) return;
    displays_->tray->set_minimise_handler(false);
    displays_->tray->stop();
}

// ---- Mini window.

void RitmoraApp::_open_mini() {
    if (!displays_ || closing_) return;
    DisplayParts& d = *displays_;
    if (d.mini) {
        d.mini->show();
        d.mini->raise();
        d.mini->activateWindow();
        return;
    }
    if (d.tray) d.tray->set_minimise_handler(false);
    hide();
    MiniWindowCallbacks cb;
    cb.on_tap = [this] { _tap(); };
    // Called from inside the mini window's own handlers: it is destroyed once they are done.
    cb.on_close = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!closing_) _close_mini();
            },
            Qt::QueuedConnection);
    };
    const QIcon icon = d.icon_file ? d.icon_file->icon() : QIcon();
    d.mini = new MiniWindow(nullptr, std::move(cb), _cfg.mini_always_on_top, icon);
    _mini_win = d.mini.data();
    d.mini->set_bpm_text(ui_->_lbl_bpm->text());
    d.mini->show();
}

void RitmoraApp::_close_mini() {
    if (!displays_) return;
    DisplayParts& d = *displays_;
    if (MiniWindow* m = d.mini.data()) {
        d.mini = nullptr;
        _mini_win = nullptr;
        delete m;
    }
    if (closing_) return;  // the close sequence hides the main window itself
    show();
    raise();
    activateWindow();
    if (d.tray) d.tray->set_minimise_handler(true);
}

void RitmoraApp::_mini_set_bpm_text(const std::string& text) {
    if (displays_ && displays_->mini) displays_->mini->set_bpm_text(QString::fromStdString(text));
}

}  // namespace ritmora
