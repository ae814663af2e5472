// The live displays installed in the main window follow the application state: level meter,
// beat and bar indicators, engine monitor, window icon file, mini window and tray.
#include <gtest/gtest.h>

#include <QFile>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/display_parts.h"
#include "app_rig.h"
#include "icon/window_icon.h"
#include "widgets/algo_monitor_plots.h"
#include "widgets/bar_indicator.h"
#include "widgets/beat_wheel.h"
#include "widgets/level_meter.h"
#include "widgets/mini_window.h"
#include "widgets/tray_icon.h"

namespace ritmora::test {
namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Runs several passes because handling one posted event can post another, as when a menu action or
// a closing window finishes its work later.
void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

TEST(Displays, AreInstalledInTheirRows) {
    AppRig r;
    const DisplayParts& d = r.presenter->displays();
    MainWindowUi& ui = r.window->ui();
    EXPECT_EQ(ui.display(DisplaySlot::LevelMeter), d.meter);
    EXPECT_EQ(ui.display(DisplaySlot::BeatIndicator), d.wheel);
    EXPECT_EQ(ui.display(DisplaySlot::BarIndicator), d.bar);
    EXPECT_EQ(ui.display(DisplaySlot::EngineMonitor), d.monitor);
    // The cast brings both sides to the same pointer type, which the comparison macro needs.
    EXPECT_EQ(d.meter->parentWidget(), static_cast<QWidget*>(ui._vu_frame));
    EXPECT_EQ(d.monitor->parentWidget(), static_cast<QWidget*>(ui._algo_frame));
    EXPECT_EQ(d.meter->readout_text(), u("-∞  "));
    // One bar takes 12 pixels and the meter adds 4, giving 16. Each further bar adds 12 and a gap
    // of 2, which is where the 30 for stereo comes from.
    EXPECT_EQ(d.meter->meter_height(), 16);
    EXPECT_TRUE(d.wheel->pie_mode());
    EXPECT_EQ(d.bar->bar_beat(), -1);
}

TEST(Displays, MeterFollowsTheLevelsAndTheWindowFollowsItsHeight) {
    AppRig r;
    r.window->show();
    const DisplayParts& d = r.presenter->displays();
    r.app->_start();
    r.app->refreeze_layout();  // as the one-shot re-freeze after the first layout does
    // Taken after the re-freeze, so later differences come from the meter alone and not from the
    // first layout.
    const int h_one = r.window->height();
    const int row_one = r.window->ui().vu_row->height();
    const float mono[] = {0.2f};
    r.cb().on_level(mono);
    r.poll();
    // 20 * log10(0.2) is about -13.98, which is shown as -14.0 dB.
    EXPECT_EQ(d.meter->readout_text(), u("-14.0 dB"));
    EXPECT_EQ(r.window->ui()._vu_db_label->text(), u("-14.0 dB"));
    ASSERT_EQ(r.presenter->peak_levels().size(), 1u);
    EXPECT_NEAR(r.presenter->peak_levels()[0], 0.2, 1e-6);
    EXPECT_EQ(r.window->height(), h_one);

    // Stereo: peaks restart, the meter grows by one bar and the window is re-frozen around it.
    const float stereo[] = {0.0f, 1.0f};
    r.cb().on_level(stereo);
    r.poll();
    EXPECT_EQ(d.meter->meter_height(), 30);
    EXPECT_EQ(d.meter->readout_text(), u("+0.0 dB"));
    EXPECT_GT(r.window->ui().vu_row->height(), row_one);
    // The window must grow by exactly as much as the meter row; any other amount would mean that
    // the other rows were stretched or squeezed.
    EXPECT_EQ(r.window->height() - h_one, r.window->ui().vu_row->height() - row_one);
    // Equal minimum and maximum sizes are what keeps the window from being resized, so this shows
    // it was fixed again after growing.
    EXPECT_EQ(r.window->minimumSize(), r.window->maximumSize());
    // Peaks fall by 0.88 per pass while the level stays low.
    const float quiet[] = {0.0f, 0.01f};
    r.cb().on_level(quiet);
    r.poll();
    // The second channel peaked at 1.0 and now reads 0.01. One pass of decay gives 1.0 * 0.88 =
    // 0.88, which is still above the new level, so the peak stays there.
    EXPECT_NEAR(r.presenter->peak_levels()[1], 0.88, 1e-6);

    r.app->_stop();
    EXPECT_EQ(r.window->ui()._vu_db_label->text(), u("-∞  "));
    // The label is reset by the stop itself. The meter's peaks and height are checked only after
    // one more poll.
    r.poll();
    EXPECT_TRUE(d.meter->peaks().empty());
    EXPECT_EQ(d.meter->readout_text(), u("-∞  "));
    EXPECT_EQ(d.meter->meter_height(), 16);
    EXPECT_EQ(r.window->height(), h_one);
}

// The meter still follows the channel count while hidden and goes to 30, but the window must not
// make room for a row that is not shown.
TEST(Displays, HiddenMeterLeavesTheWindowSizeAlone) {
    AppRig r([](Config& c) { c.show_vu_meter = false; });
    r.app->_start();
    const QSize before = r.window->size();
    const float stereo[] = {0.5f, 0.5f};
    r.cb().on_level(stereo);
    r.poll();
    EXPECT_EQ(r.presenter->displays().meter->meter_height(), 30);
    EXPECT_EQ(r.window->size(), before);
}

TEST(Displays, BeatWheelFollowsTheMetronomeAndAClickTogglesItOnce) {
    AppRig r;
    const DisplayParts& d = r.presenter->displays();
    EXPECT_EQ(d.wheel->current_look().span_16th, 0);
    r.app->_start();
    // Written directly instead of being fed through tempo readings; 500 ms per beat is 120 BPM. It
    // is set before the resync, so the beat that starts there already runs at this length.
    r.app->mutable_state()._metro_period_ms = 500;
    r.app->_resync();
    // The state counts beats from 0, while the number shown to the user starts at 1.
    EXPECT_EQ(d.bar->bar_beat(), 0);
    EXPECT_EQ(d.bar->number_text(), u("1"));
    r.time.advance(0.25);  // half way to the next tick
    // Qt measures arcs in sixteenths of a degree. A quarter second is half of the 500 ms beat, so
    // the pie should stand near 180 degrees, or 2880; the bounds allow 30 degrees either way.
    const int span = d.wheel->current_look().span_16th;
    EXPECT_GT(span, 150 * 16);
    EXPECT_LT(span, 210 * 16);
    r.time.advance(0.25);
    EXPECT_EQ(d.bar->bar_beat(), 1);

    // A click that was handled twice would leave the mode as it was. The widget, the presenter and
    // the drawn look are all checked, because each reports the mode on its own.
    QTest::mouseClick(d.wheel, Qt::LeftButton, {}, QPoint(32, 32));
    EXPECT_FALSE(d.wheel->pie_mode());
    EXPECT_FALSE(r.presenter->beat_wheel_mode());
    EXPECT_FALSE(d.wheel->current_look().pie);
    r.presenter->_toggle_beat_widget();
    EXPECT_TRUE(d.wheel->pie_mode());
    EXPECT_TRUE(r.presenter->beat_wheel_mode());

    r.app->_stop();
    EXPECT_EQ(d.bar->bar_beat(), -1);
    EXPECT_EQ(d.wheel->current_look().span_16th, 0);
    QTest::mouseClick(d.wheel, Qt::LeftButton, {}, QPoint(32, 32));  // also while stopped
    EXPECT_FALSE(r.presenter->beat_wheel_mode());
    // While stopped the disc is drawn smaller than its normal radius, so the switched mode shows
    // without a running beat.
    EXPECT_EQ(d.wheel->current_look().disc_radius, beat_wheel::RADIUS_PX - beat_wheel::DOT_STOPPED_SHRINK_PX);
}

TEST(Displays, EngineMonitorShowsTheReadingsAndClearsAtStop) {
    // The range decides the grid of the score plot: the marks checked below are the multiples of
    // 20 between 65 and 155, namely 80, 100, 120 and 140.
    AppRig r([](Config& c) {
        c.min_bpm = 65.0;
        c.max_bpm = 155.0;
    });
    const DisplayParts& d = r.presenter->displays();
    AlgoMonitor* m = d.monitor;
    r.app->_start();
    // Sends an onset every 40 frames, at 0, 40 and so on up to 280, which makes 8 in 300 frames,
    // with quiet values between them.
    for (int i = 0; i < 300; ++i) r.cb().on_debug_odf(i % 40 == 0 ? 3.0 : 0.5, 1.0, i % 40 == 0);
    r.cb().on_debug_acf(0.86, "×2");
    // The readings stay within 0.2 of 120, so the spread is below 1 and its label must begin with
    // "±0.". Only that beginning is compared, not the exact figure.
    for (double bpm : {120.0, 120.2, 119.8, 120.0, 120.1}) r.cb().on_bpm(bpm);
    // The scores and tempos are paired by index, and 0.9 is the highest score, so the peak must be
    // found at 120.
    const double scores[] = {0.1, 0.9, 0.3};
    const double bpms[] = {100.0, 120.0, 140.0};
    r.cb().on_debug_acf_curve(scores, bpms);
    r.poll();

    EXPECT_FALSE(m->onset_plot()->blank());
    EXPECT_FALSE(m->onset_plot()->onset_columns().empty());
    EXPECT_EQ(m->confidence_bar()->percent(), 86);
    EXPECT_EQ(m->fix_label()->text(), u("×2"));
    EXPECT_TRUE(m->stability_label()->text().startsWith(u("±0.")));
    EXPECT_EQ(m->precision_label()->text(), u("—"));
    EXPECT_EQ(m->prior_label()->text(), u("—"));
    const ScorePlot::Geometry& g = m->score_plot()->geometry_now();
    EXPECT_FALSE(g.blank);
    std::vector<int> marks;
    // A grid point holds the tempo of its mark in y, so the marks are collected from there.
    for (const QPoint& p : g.grid) marks.push_back(p.y());
    EXPECT_EQ(marks, (std::vector<int>{80, 100, 120, 140}));
    EXPECT_DOUBLE_EQ(g.peak_bpm, 120.0);
    EXPECT_FALSE(m->history_plot()->geometry_now().blank);

    r.app->_stop();
    // The monitor is checked after another poll, because the plots and labels pick up the stopped
    // state on a pass.
    r.poll();
    EXPECT_TRUE(m->onset_plot()->blank());
    EXPECT_EQ(m->confidence_bar()->percent(), 0);
    EXPECT_EQ(m->fix_label()->text(), u("—"));
    EXPECT_EQ(m->stability_label()->text(), u("±--"));
    EXPECT_TRUE(m->history_plot()->geometry_now().blank);
    EXPECT_TRUE(m->score_plot()->geometry_now().blank);
}

// An engine whose status says a tap prior guides it.
class TapPriorEngine final : public EngineControl {
public:
    // Takes a reference to the test's counter, because the app owns the engine and the test keeps
    // no pointer to it.
    explicit TapPriorEngine(int& cleared) : cleared_(cleared) {}
    void start() override {}
    void stop() override {}
    void apply_preset(const TempoPreset&) override {}
    void inject_prior(double) override {}
    void clear_tap_prior() override { ++cleared_; }
    void set_div2_gate(double) override {}
    void set_mul2_gate(double) override {}
    double div2_gate() const override { return 90.0; }
    double mul2_gate() const override { return 155.0; }
    EngineStatus status() const override {
        EngineStatus s;
        s.prior_bpm = 120.4;
        // Active until the first clear, so the reset button has a visible effect: the next status
        // already reports the prior as no longer set by taps.
        s.tap_prior_active = cleared_ == 0;
        s.beat_grid_beats = 20;
        s.beat_grid_active = true;
        return s;
    }

private:
    int& cleared_;
};

TEST(Displays, EngineStatusReachesTheMonitorAndTheResetButtonClearsTheTapPrior) {
    // The rig is left empty because the app is put together by hand below, with an engine factory
    // of its own.
    AppRig r({}, false);
    int cleared = 0;
    AppDeps deps;
    deps.config_file = r.config_file;
    deps.clock = &r.time;
    deps.timers = &r.time;
    deps.backends = r.backends.make();
    // Replaces only the engine factory and keeps the rig's other fake backends. It is set before
    // deps is moved into AppRoot.
    deps.backends.make_engine = [&](EngineParams, EngineCallbacks) -> std::unique_ptr<EngineControl> {
        return std::make_unique<TapPriorEngine>(cleared);
    };
    deps.click = &r.click;
    deps.show_dialog = [](DialogKind, const QString&, const QString&) {};
    deps.quit = [] {};
    r.adopt(std::make_unique<AppRoot>(std::move(deps)));
    AlgoMonitor* m = r.presenter->displays().monitor;
    r.app->_start();
    r.poll();
    // The prior of 120.4 is shown as a whole number, and the word in brackets tells whether taps
    // or the preset supplied it.
    EXPECT_EQ(m->prior_label()->text(), u("120 (Override)"));
    EXPECT_EQ(m->precision_label()->text(), u("HIGH"));
    ASSERT_TRUE(m->prior_reset_button()->isEnabled());
    QTest::mouseClick(m->prior_reset_button(), Qt::LeftButton);
    EXPECT_EQ(cleared, 1);
    // The label and the button follow the engine's status, which is read again on this poll. The
    // tempo stays at 120; only its source changes.
    r.poll();
    EXPECT_EQ(m->prior_label()->text(), u("120 (Preset)"));
    EXPECT_FALSE(m->prior_reset_button()->isEnabled());
}

TEST(Displays, WindowIconFileLivesUntilClose) {
    AppRig r;
    const DisplayParts& d = r.presenter->displays();
    ASSERT_NE(d.icon_file, nullptr);
    const QString path = d.icon_file->path();
    EXPECT_TRUE(path.endsWith(u(".ico")));
    EXPECT_TRUE(QFile::exists(path));
    QImageReader reader(path, "ico");
    std::vector<int> sizes;
    // The first image is read before any jump, so the loop tests at its end; jumping first would
    // skip one. The sizes are sorted afterwards, so their order in the file does not matter.
    do {
        const QImage img = reader.read();
        if (!img.isNull()) sizes.push_back(img.width());
    } while (reader.jumpToNextImage());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
    EXPECT_FALSE(r.window->windowIcon().isNull());
    r.app->_start();
    EXPECT_TRUE(QFile::exists(path));

    QWidget other;
    // The same icon can be put on other windows for as long as the file exists.
    r.presenter->_set_icon(&other);
    EXPECT_FALSE(other.windowIcon().isNull());

    r.app->_on_close();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(r.quits, 1);
    QWidget late;
    r.presenter->_set_icon(&late);  // the file is gone: nothing happens
    EXPECT_TRUE(late.windowIcon().isNull());
}

TEST(Displays, MiniWindowOpensTapsFollowsTheReadoutAndCloses) {
    AppRig r;
    r.window->show();
    const DisplayParts& d = r.presenter->displays();
    r.app->_start();
    r.cb().on_bpm(128.0);
    r.poll();
    r.presenter->_open_mini();
    ASSERT_TRUE(d.mini);
    MiniWindow* mini = d.mini.data();
    EXPECT_FALSE(r.window->isVisible());
    EXPECT_TRUE(mini->isVisible());
    EXPECT_FALSE(mini->always_on_top());
    EXPECT_TRUE(mini->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(mini->windowIcon().isNull());
    EXPECT_EQ(mini->size(), QSize(200, 140));
    EXPECT_EQ(mini->bpm_text(), u("128.00"));
    // Opening again must not build a second window, so the pointer is compared with the first.
    r.presenter->_open_mini();  // raises the same window
    EXPECT_EQ(d.mini.data(), mini);

    // Readout changes reach the mini window as they happen.
    r.cb().on_bpm(std::nullopt);
    r.poll();
    EXPECT_EQ(mini->bpm_text(), u("---"));
    EXPECT_EQ(r.window->ui()._lbl_bpm->text(), u("---"));

    // A click on the digits taps.
    const std::size_t taps = r.app->state()._tap_times.size();
    QTest::mouseClick(mini->bpm_label(), Qt::LeftButton);
    EXPECT_EQ(r.app->state()._tap_times.size(), taps + 1);

    // Always-on-top follows the settings at once, without reopening.
    r.app->config().mini_always_on_top = true;
    r.app->on_settings_changed();
    EXPECT_EQ(d.mini.data(), mini);
    EXPECT_TRUE(mini->always_on_top());
    // Changing the flags of a Qt window hides it, so it has to be shown again after the switch to
    // on top; this catches a missing show.
    EXPECT_TRUE(mini->isVisible());

    // Stopped from elsewhere meanwhile; "⤢" still brings the main window back.
    r.app->_stop();
    EXPECT_EQ(mini->bpm_text(), u("--.-"));
    QTest::mouseClick(mini->close_button(), Qt::LeftButton);
    // The window is gone only after the event loop has run, so the pointer is checked after these
    // passes.
    settle();
    EXPECT_FALSE(d.mini);
    EXPECT_TRUE(r.window->isVisible());
    // The handler that sends a minimised window to the tray is off while the mini window is open
    // and must be back once the main window returns.
    EXPECT_TRUE(d.tray->minimise_handler());
}

TEST(Displays, MiniWindowStartsOnTopFromTheConfigurationAndGoesAtClose) {
    AppRig r([](Config& c) { c.mini_always_on_top = true; });
    const DisplayParts& d = r.presenter->displays();
    r.presenter->_open_mini();
    ASSERT_TRUE(d.mini);
    EXPECT_TRUE(d.mini->always_on_top());
    EXPECT_FALSE(d.tray->minimise_handler()) << "hiding the main window for the mini window never goes to the tray";
    // The platform's close request closes it like "⤢".
    d.mini->close();
    settle();
    EXPECT_FALSE(d.mini);
    r.presenter->_open_mini();
    // A separate QPointer, which turns null when the window is destroyed. No events are processed
    // after the close below, so the close itself has to delete the window.
    QPointer<MiniWindow> mini = d.mini;
    r.app->_on_close();
    EXPECT_FALSE(mini);
    EXPECT_FALSE(r.window->isVisible());
}

// Writes separators as "|", so one list comparison covers the entries, their grouping and their
// order.
QStringList menu_texts(QMenu* m) {
    QStringList out;
    for (QAction* a : m->actions()) out << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return out;
}

TEST(Displays, TrayTitleAndMenuFollowTheSessionAndQuitCloses) {
    AppRig r;
    r.window->show();
    TrayIcon* tray = r.presenter->displays().tray.data();
    ASSERT_NE(tray, nullptr);
    tray->go_to_tray();
    ASSERT_TRUE(tray->in_tray());
    EXPECT_FALSE(r.window->isVisible());
    EXPECT_TRUE(tray->tray()->toolTip().startsWith(u("Ritmora v")));
    // Sent by hand in place of opening the menu, because the menu brings its texts and enabled
    // states up to date on this signal.
    emit tray->menu()->aboutToShow();
    // The actions below are addressed by their place in this list: 2 is Start or Stop, 3 is Resync
    // and 5 is Quit, with the separators counted.
    EXPECT_EQ(menu_texts(tray->menu()), (QStringList{"Open Ritmora", "|", "Start", "Resync", "|", "Quit"}));

    tray->menu()->actions()[2]->trigger();  // Start, posted
    settle();
    EXPECT_TRUE(r.app->running());
    EXPECT_EQ(tray->tray()->toolTip(), u("Ritmora  —  Listening…"));
    r.cb().on_bpm(128.0);
    // Doubles the tempo shown, so the next reading of 128.5 appears in the tooltip as 257.00.
    r.app->_bpm_mul2();
    r.cb().on_bpm(128.5);
    r.poll();
    EXPECT_EQ(tray->tray()->toolTip(), u("Ritmora  —  257.00 BPM"));
    emit tray->menu()->aboutToShow();
    // The same action changes its text with the session, so index 2 now stops it.
    EXPECT_EQ(tray->menu()->actions()[2]->text(), u("Stop"));
    EXPECT_TRUE(tray->menu()->actions()[3]->isEnabled());
    r.cb().on_bpm(std::nullopt);
    r.poll();
    EXPECT_EQ(tray->tray()->toolTip(), u("Ritmora  —  No beat"));

    tray->menu()->actions()[2]->trigger();  // Stop
    settle();
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(tray->tray()->toolTip(), u("Ritmora  —  Ready"));
    emit tray->menu()->aboutToShow();
    // Resync has no beat to act on once the session is stopped, so its entry is greyed out.
    EXPECT_FALSE(tray->menu()->actions()[3]->isEnabled());

    tray->menu()->actions()[5]->trigger();  // Quit
    settle();
    EXPECT_EQ(r.quits, 1);
    EXPECT_FALSE(tray->in_tray());
    EXPECT_FALSE(r.window->isVisible());
}

TEST(Displays, WithoutATrayHostMinimisingIsOrdinary) {
    // With a tray host present, minimising may go to the tray, so this expectation can be checked
    // only where there is none.
    if (TrayIcon::host_available()) GTEST_SKIP() << "a tray host is running";
    AppRig r;
    r.window->show();
    r.window->showMinimized();
    settle();
    EXPECT_FALSE(r.presenter->displays().tray->in_tray());
    // Hiding and showing panels never sends the window to the tray either.
    r.window->showNormal();
    // Hiding a panel lays the window out again, and those window changes must not be taken for a
    // minimise.
    r.app->config().show_algo_monitor = false;
    r.app->on_settings_changed();
    settle();
    EXPECT_FALSE(r.presenter->displays().tray->in_tray());
    EXPECT_TRUE(r.window->isVisible());
}

}  // namespace
}  // namespace ritmora::test

namespace ritmora::test {
namespace {

TEST(Displays, MeterGrownBehindTheMiniWindowRefreezesOnReturn) {
    AppRig r;
    r.window->show();
    r.app->_start();
    r.app->refreeze_layout();
    const int h_one = r.window->height();
    r.presenter->_open_mini();
    // Two channels make the meter taller while the main window is hidden, so its new size has to
    // wait.
    const float stereo[] = {0.3f, 0.3f};
    r.cb().on_level(stereo);
    r.poll();
    EXPECT_EQ(r.window->height(), h_one);  // hidden: nothing to lay out yet
    QTest::mouseClick(r.presenter->displays().mini->close_button(), Qt::LeftButton);
    settle();
    // The fresh layout is expected after a pass with the window visible again, hence a second poll
    // after the return.
    r.poll();
    EXPECT_TRUE(r.window->isVisible());
    EXPECT_GT(r.window->height(), h_one);
    EXPECT_EQ(r.window->minimumSize(), r.window->maximumSize());
}

}  // namespace
}  // namespace ritmora::test

namespace ritmora::test {
namespace {

TEST(Displays, ManyInputChannelsDrawAtMostEightBarsButReadAllOfThem) {
    AppRig r;
    r.app->_start();
    std::vector<float> levels(32, 0.001f);
    // The last channel has no bar of its own, so a readout taken from the drawn bars alone would
    // miss it. 20 * log10(0.5) is about -6.02, shown as -6.0 dB.
    levels[31] = 0.5f;  // only the last channel is loud
    r.cb().on_level(levels);
    r.poll();
    const DisplayParts& d = r.presenter->displays();
    // Eight bars of 12 pixels, seven gaps of 2 and the fixed 4 make 114. The peaks are still kept
    // for all 32 channels.
    EXPECT_EQ(d.meter->meter_height(), 8 * 12 + 7 * 2 + 4);
    EXPECT_EQ(d.meter->peaks().size(), 32u);
    EXPECT_EQ(d.meter->readout_text(), u("-6.0 dB"));
}

}  // namespace
}  // namespace ritmora::test
