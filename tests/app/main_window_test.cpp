// The main window on the offscreen platform: looks, texts, the preset bar, the target dots,
// the visibility rule, the tooltip, the About dialog and a screenshot while running.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/about_dialog.h"
#include "app/canvas_widgets.h"
#include "app_rig.h"
#include "theme/theme.h"
#include "version.h"
#include "widgets/target_dot.h"
#include "widgets/tooltip.h"

namespace ritmora::test {
namespace {

// Builds the real main window through AppRig and checks what a user would see after each action.
// Tests act through the app's own methods, through engine callbacks followed by a poll, or through
// simulated mouse clicks, then read the widgets. Button colours are read from the "bg" and "fg"
// properties, label colours from the palette. Two kinds of time are in play: metronome and window
// refresh follow the rig's simulated clock, while dot flashes and tooltips need real waiting with
// QTest::qWait.
QString bg(QWidget* w) { return w->property("bg").toString(); }
QString fg(QWidget* w) { return w->property("fg").toString(); }
QString u(const char* s) { return QString::fromUtf8(s); }
// Labels take their text colour from the palette, unlike the buttons, whose colours are read from
// properties.
QColor text_colour(QLabel* l) { return l->palette().color(QPalette::WindowText); }

TEST(MainWindow, InitialLooksAndTexts) {
    AppRig r;
    MainWindowUi& ui = r.window->ui();
    EXPECT_EQ(r.window->windowTitle(), u("Ritmora  v") + u(VERSION));
    EXPECT_EQ(r.window->palette().color(QPalette::Window), QColor(theme::DARK_BG));
    // Equal minimum and maximum sizes are how Qt expresses a fixed window, so comparing them is
    // enough, whatever the size is.
    EXPECT_EQ(r.window->minimumSize(), r.window->maximumSize()) << "the window is not resizable";
    EXPECT_EQ(ui._btn_start->text(), u("▶  START"));
    EXPECT_EQ(bg(ui._btn_start), u(theme::GREEN));
    EXPECT_EQ(fg(ui._btn_start), u(theme::DARK_BG));
    EXPECT_FALSE(ui._btn_resync->isEnabled());
    EXPECT_EQ(ui._btn_lock->text(), u("🔓 LOCK"));
    EXPECT_EQ(bg(ui._btn_lock), u(theme::ACCENT2));
    for (QPushButton* b : {ui._btn_div2, ui._btn_mul2, ui._btn_tap}) EXPECT_EQ(bg(b), u(theme::ACCENT2));
    EXPECT_EQ(ui._btn_div2->text(), u("÷2"));
    EXPECT_EQ(ui._btn_mul2->text(), u("×2"));
    EXPECT_EQ(ui._status_label->text(), u("Ready."));
    EXPECT_EQ(ui._lbl_bpm->text(), u("--.-"));
    EXPECT_EQ(ui._vu_db_label->text(), u("-∞  "));
    EXPECT_EQ(ui._beat_num_label->text(), u("1"));
    EXPECT_EQ(text_colour(ui._beat_num_label), QColor(theme::FG_DIM));
    EXPECT_FALSE(ui._click_canvas->active());
    for (QPushButton* b : {ui._btn_settings, ui._btn_manual, ui._btn_about, ui._btn_mini})
        EXPECT_EQ(b->parentWidget()->size(), QSize(45, 36));
    EXPECT_EQ(ui._click_holder->size(), QSize(45, 36));
    EXPECT_EQ(ui._beat_canvas->size(), QSize(64, 64));
    EXPECT_EQ(ui._algo_frame->title(), u(" Engine "));
    EXPECT_EQ(ui._dots_frame->title(), u(" Targets "));
    struct Tip {
        QWidget* w;
        const char* text;
    };
    for (const Tip t : {Tip{ui._btn_settings, "Open Settings window"}, Tip{ui._btn_manual, "Open the online manual"},
                        Tip{ui._btn_about, "About Ritmora"}, Tip{ui._btn_mini, "Go tiny..."},
                        Tip{ui._btn_start, "Start / stop BPM detection"},
                        Tip{ui._btn_resync, "Resync metronome bar and trigger Resync to targets (if enabled)"},
                        Tip{ui._click_canvas, "Toggle the audio click"},
                        Tip{ui._btn_lock, "Freeze BPM at its current value (see settings)"},
                        Tip{ui._btn_div2, "Halve the displayed BPM"}, Tip{ui._btn_mul2, "Double the displayed BPM"},
                        Tip{ui._btn_tap, "Tap along to set the BPM manually"},
                        Tip{ui._beat_canvas, "Click to switch between pie and dot beat indicator"}}) {
        Tooltip* tip = Tooltip::of(t.w);
        // Stops at the first widget without a tooltip, because the next line dereferences it; the
        // text in the message tells which one it was.
        ASSERT_NE(tip, nullptr) << t.text;
        EXPECT_EQ(tip->text(), u(t.text));
    }
}

TEST(MainWindow, TopBarReadsLeftToRight) {
    AppRig r;
    // Shown first so that the layouts have placed the widgets before their positions are read.
    r.window->show();
    MainWindowUi& ui = r.window->ui();
    // The widgets may sit in different parents, so each left edge is converted to window
    // coordinates before they are compared.
    auto x = [&](QWidget* w) { return w->mapTo(r.window, QPoint(0, 0)).x(); };
    std::vector<int> xs{x(ui._btn_settings), x(ui._btn_manual),   x(ui._btn_about),  x(ui._btn_mini),
                        x(ui._status_label), x(ui._click_canvas), x(ui._btn_resync), x(ui._btn_start)};
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
    // The right edge of the start button leaves a margin of 12 pixels to the window's edge.
    EXPECT_EQ(x(ui._btn_start) + ui._btn_start->width(), r.window->width() - 12);
    EXPECT_GE(ui._status_label->width(), theme::char_width(theme::fonts().FONT_LABEL, 45));
    // Controls row: LOCK, a wide TAP, ×2, ÷2.
    EXPECT_LT(x(ui._btn_lock), x(ui._btn_tap));
    EXPECT_LT(x(ui._btn_tap), x(ui._btn_mul2));
    EXPECT_LT(x(ui._btn_mul2), x(ui._btn_div2));
    EXPECT_GT(ui._btn_tap->width(), 3 * ui._btn_mul2->width());
}

TEST(MainWindow, StartAndStopLooks) {
    AppRig r;
    MainWindowUi& ui = r.window->ui();
    r.app->_start();
    EXPECT_EQ(ui._btn_start->text(), u("■  STOP"));
    EXPECT_EQ(bg(ui._btn_start), u(theme::ACCENT));
    EXPECT_TRUE(ui._btn_resync->isEnabled());
    EXPECT_EQ(ui._status_label->text(), u("Listening…"));
    r.app->_toggle_lock();
    EXPECT_EQ(ui._btn_lock->text(), u("🔒 LOCK"));
    EXPECT_EQ(bg(ui._btn_lock), u(theme::ACCENT));
    EXPECT_EQ(fg(ui._btn_lock), u(theme::WHITE));
    // Choosing one factor lights both the ×2 and the ÷2 button.
    r.app->_bpm_mul2();
    EXPECT_EQ(bg(ui._btn_mul2), u(theme::ACCENT));
    EXPECT_EQ(bg(ui._btn_div2), u(theme::ACCENT));
    EXPECT_EQ(fg(ui._btn_div2), u(theme::WHITE));
    // A real click, to cover the button's connection as well as the method. Stopping releases the
    // lock but keeps the factor.
    QTest::mouseClick(ui._btn_start, Qt::LeftButton);  // the button toggles
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(ui._btn_start->text(), u("▶  START"));
    EXPECT_EQ(bg(ui._btn_start), u(theme::GREEN));
    EXPECT_FALSE(ui._btn_resync->isEnabled());
    EXPECT_EQ(ui._status_label->text(), u("Stopped."));
    EXPECT_EQ(ui._btn_lock->text(), u("🔓 LOCK"));
    EXPECT_EQ(bg(ui._btn_mul2), u(theme::ACCENT)) << "the factor survives stop";
}

TEST(MainWindow, AutoLockLook) {
    AppRig r([](Config& c) { c.auto_lock_confidence = 0.5; });
    r.app->_start();
    // A confidence of 0.2 lies below the threshold of 0.5, so the lock engages by itself. It then
    // shows the accent in its text, where a lock set by hand shows it as the background.
    r.cb().on_debug_acf(0.2, "");
    r.poll();
    EXPECT_EQ(r.window->ui()._btn_lock->text(), u("🔒 AUTO"));
    EXPECT_EQ(bg(r.window->ui()._btn_lock), u(theme::ACCENT2));
    EXPECT_EQ(fg(r.window->ui()._btn_lock), u(theme::ACCENT));
}

TEST(MainWindow, PresetBarHoldsFourAndThreeWithTheActiveOneLit) {
    AppRig r;
    MainWindowUi& ui = r.window->ui();
    ASSERT_EQ(ui.preset_order.size(), 7u);
    // The cast is unchecked, so this test depends on the preset bar being laid out by a
    // QGridLayout.
    auto* grid = static_cast<QGridLayout*>(ui._preset_bar_frame->layout());
    for (std::size_t k = 0; k < ui.preset_order.size(); ++k) {
        int row, col, rs, cs;
        grid->getItemPosition(grid->indexOf(ui.preset_order[k].second), &row, &col, &rs, &cs);
        // Four buttons to a row: the seventh, k = 6, sits in row 1, column 2.
        EXPECT_EQ(row, static_cast<int>(k) / 4);
        EXPECT_EQ(col, static_cast<int>(k) % 4);
    }
    EXPECT_EQ(bg(ui._preset_btns.at("Auto")), u(theme::ACCENT));
    EXPECT_EQ(fg(ui._preset_btns.at("Auto")), u(theme::DARK_BG));
    EXPECT_EQ(bg(ui._preset_btns.at("Latin")), u(theme::ACCENT2));
    // Qt turns a single & in a button's text into a shortcut mark, and a doubled one is drawn as
    // one &.
    EXPECT_EQ(ui._preset_btns.at("Hip-Hop / R&B")->text().count(u("&&")), 1) << "the & is shown, not a mnemonic";
    QTest::mouseClick(ui._preset_btns.at("Latin"), Qt::LeftButton);
    EXPECT_EQ(r.app->config().preset, "Latin");
    EXPECT_EQ(bg(ui._preset_btns.at("Latin")), u(theme::ACCENT));
    EXPECT_EQ(bg(ui._preset_btns.at("Auto")), u(theme::ACCENT2));
}

TEST(MainWindow, PresetBarEdgeCases) {
    AppRig r([](Config& c) {
        // The active preset is not in the list, so no button may be lit.
        c.preset = "Gone";
        c.presets = Json::object();
        for (const char* n : {"One", "Two", "Three", "Four", "A rather long preset name for a festival"})
            c.presets[n] = DEFAULT_PRESETS["Auto"];
    });
    MainWindowUi& ui = r.window->ui();
    for (auto& [name, b] : ui.preset_order) EXPECT_EQ(bg(b), u(theme::ACCENT2)) << name;
    auto* grid = static_cast<QGridLayout*>(ui._preset_bar_frame->layout());
    int row, col, rs, cs;
    // The long name was added last and is expected at index 4, which is row 1, column 0: the bar
    // keeps the order in which presets were added.
    grid->getItemPosition(grid->indexOf(ui.preset_order[4].second), &row, &col, &rs, &cs);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 0);
    const QString text = ui.preset_order[4].second->text();
    // A name too wide for its button is broken into lines, and each line must fit into 90 pixels
    // in the label font.
    EXPECT_TRUE(text.contains(QLatin1Char('\n')));
    QFontMetrics fm(theme::fonts().FONT_LABEL);
    for (const QString& line : text.split(QLatin1Char('\n')))
        EXPECT_LE(fm.horizontalAdvance(line), 90) << line.toStdString();
}

TEST(MainWindow, TargetDotsForNamedUnnamedAndDisabledTargets) {
    AppRig r([](Config& c) {
        Json a = default_osc_target();
        // No name is set here, so the dot falls back to the address.
        a["ip"] = "10.0.0.5";
        Json b = default_osc_target();
        // The spaces around the name are trimmed for the label, which makes it collide on purpose
        // with the target named "Desk" below.
        b["name"] = "  Desk  ";
        b["protocol"] = "tcp";
        Json off = default_osc_target();
        off["name"] = "Off";
        off["enabled"] = false;
        // With neither name nor address, the label becomes a dash.
        Json none = Json::object();
        Json dup = default_osc_target();
        dup["name"] = "Desk";
        c.targets = Json::array({a, b, off, none, dup});
    });
    MainWindowUi& ui = r.window->ui();
    ASSERT_EQ(ui.dot_order.size(), 5u);
    EXPECT_EQ(ui.dot_order[0]->label_text(), u("10.0.0.5"));
    EXPECT_EQ(ui.dot_order[1]->label_text(), u("Desk"));
    EXPECT_EQ(ui.dot_order[1]->flash_colour(), TargetDot::TCP_COL);
    EXPECT_EQ(ui.dot_order[3]->label_text(), u("—"));
    TargetDot* off = ui.dot_order[2];
    EXPECT_EQ(off->fill(), TargetDot::DIM);
    EXPECT_EQ(off->label_colour(), QColor("#3a3a5a"));
    // Calls flash() directly, so the check covers the dot itself and not just the code that
    // decides which dots to flash.
    off->flash();
    EXPECT_EQ(off->fill(), TargetDot::DIM) << "a disabled dot never flashes";
    // The later of two equal labels receives the flashes and the marks.
    EXPECT_EQ(ui._target_dots.at("Desk"), ui.dot_order[4]);
    // The post only queues the label; the dot changes when the poll takes it from the queue.
    r.app->ui_queue().post_target_send("Desk");
    r.poll();
    EXPECT_EQ(ui.dot_order[4]->fill(), TargetDot::UDP_COL);
    EXPECT_EQ(ui.dot_order[1]->fill(), TargetDot::IDLE);
    // The flash ends in real time, not on the rig's clock. qWait keeps the event loop running
    // meanwhile, and twice the flash length leaves some margin.
    QTest::qWait(2 * TargetDot::FLASH_MS);
    EXPECT_EQ(ui.dot_order[4]->fill(), TargetDot::IDLE);
    r.app->ui_queue().post_target_send("Nobody");  // no dot under that label: nothing happens
    r.poll();
    ui.dot_order[1]->set_error(true);
    EXPECT_TRUE(ui.dot_order[1]->has_error_cross());
    EXPECT_EQ(ui.dot_order[1]->fill(), TargetDot::ERR_FILL);
    ui.dot_order[1]->set_error(false);
    EXPECT_EQ(ui.dot_order[1]->fill(), TargetDot::IDLE);
}

TEST(MainWindow, EmptyTargetListLeavesTheFrameWithoutDots) {
    AppRig r([](Config& c) { c.targets = Json::array(); });
    EXPECT_TRUE(r.window->ui().dot_order.empty());
    // isVisibleTo tells whether the frame would appear with its window, so the window need not be
    // shown.
    EXPECT_TRUE(r.window->ui()._dots_frame->isVisibleTo(r.window));
}

TEST(MainWindow, VisibilityChangesResizeTheWindowAtOnce) {
    AppRig r;
    r.window->show();
    r.time.advance(0.25);  // the re-freeze after the first layout
    const QSize full = r.window->size();
    const std::size_t buttons = r.window->ui().preset_order.size();
    // Pairs a pointer to a Config field with the dimension it affects, so one loop can switch each
    // part off and on again.
    struct Flag {
        bool Config::*field;
        bool height;  // false: the width changes
    };
    for (const Flag f : {Flag{&Config::show_vu_meter, true}, Flag{&Config::show_metronome, true},
                         Flag{&Config::show_presets, true}, Flag{&Config::show_algo_monitor, true},
                         Flag{&Config::show_targets, true}, Flag{&Config::show_click_icon, false}}) {
        // Each part is hidden and shown again before the next, so every round starts from the full
        // size and one part's effect cannot hide another's.
        r.app->config().*f.field = false;
        r.app->on_settings_changed();
        const QSize smaller = r.window->size();
        if (f.height) {
            EXPECT_LT(smaller.height(), full.height());
            EXPECT_EQ(smaller.width(), full.width());
        } else {
            EXPECT_LT(smaller.width(), full.width());
        }
        EXPECT_EQ(r.window->minimumSize(), r.window->maximumSize());
        r.app->config().*f.field = true;
        r.app->on_settings_changed();
        EXPECT_EQ(r.window->size(), full);
        // Showing a part again must not lose or duplicate preset buttons, and the buttons and dots
        // must come back visible.
        ASSERT_EQ(r.window->ui().preset_order.size(), buttons);
        for (auto& [name, b] : r.window->ui().preset_order) EXPECT_TRUE(b->isVisible()) << name;
        for (TargetDot* d : r.window->ui().dot_order) EXPECT_TRUE(d->isVisible());
    }
    // Between these moments the size stays, whatever the readout shows.
    r.app->_set_bpm_label("188.88");
    // Lets any pending layout request run first; without this, a resize caused by the wider text
    // could come after the check.
    QApplication::processEvents();
    EXPECT_EQ(r.window->size(), full);
}

TEST(MainWindow, HidingTheClickIconTurnsAnActiveClickOff) {
    // A device has to be configured, otherwise switching the click on ends in the warning tested
    // below.
    AppRig r([](Config& c) { c.click_device_name = "Headphones"; });
    r.app->_toggle_click();
    ASSERT_TRUE(r.app->state()._click_enabled);
    EXPECT_TRUE(r.window->ui()._click_canvas->active());
    r.app->config().show_click_icon = false;
    r.app->on_settings_changed();
    EXPECT_FALSE(r.app->state()._click_enabled);
    r.app->config().show_click_icon = true;
    r.app->on_settings_changed();
    EXPECT_FALSE(r.app->state()._click_enabled) << "showing it again does not restart it";
}

TEST(MainWindow, ClickWithoutADeviceWarns) {
    AppRig r;
    r.app->_toggle_click();
    // The rig collects dialogs instead of showing them. The assertion on the count protects the
    // indexing that follows.
    ASSERT_EQ(r.dialogs.size(), 1u);
    EXPECT_EQ(r.dialogs[0].kind, DialogKind::Warning);
    EXPECT_EQ(r.dialogs[0].title, u("No click output device"));
    EXPECT_EQ(r.dialogs[0].text, u("Choose a click output device in Settings first."));
    EXPECT_FALSE(r.app->state()._click_enabled);
}

TEST(MainWindow, MonoFontsFallBackToFixedPitch) {
    const theme::Fonts& F = theme::fonts();
    for (const QFont* f : {&F.FONT_BIG, &F.FONT_MONO, &F.FONT_UNIT, &F.FONT_TINY}) {
        QFontMetrics fm(*f);
        // The width of 0 is the reference for the other digits, the minus and the point. Equal
        // widths keep a changing number from shifting on screen.
        const int w = fm.horizontalAdvance(QLatin1Char('0'));
        for (char d = '1'; d <= '9'; ++d)
            EXPECT_EQ(fm.horizontalAdvance(QLatin1Char(d)), w) << QFontInfo(*f).family().toStdString();
        EXPECT_EQ(fm.horizontalAdvance(QLatin1Char('-')), w);
        EXPECT_EQ(fm.horizontalAdvance(QLatin1Char('.')), w);
    }
    // QFontInfo describes the font actually in use, so this confirms that the fallback is bold
    // too, while pointSize() below gives the size that was requested.
    EXPECT_TRUE(QFontInfo(F.FONT_BIG).bold());
    EXPECT_EQ(F.FONT_BIG.pointSize(), 48);
    EXPECT_EQ(F.FONT_LABEL.pointSize(), 9);
}

TEST(MainWindow, BarLabelFollowsTheBeat) {
    AppRig r;
    r.app->_start();
    // The period is set directly instead of through a tempo report. It must be in place before the
    // resync, so that the second beat falls 0.5 s later.
    r.app->mutable_state()._metro_period_ms = 500;
    r.app->_resync();
    EXPECT_EQ(r.window->ui()._beat_num_label->text(), u("1"));
    EXPECT_EQ(text_colour(r.window->ui()._beat_num_label), QColor(theme::ACCENT));
    r.time.advance(0.5);
    EXPECT_EQ(r.window->ui()._beat_num_label->text(), u("2"));
    // The first beat of the bar is drawn in the accent colour, the second in green; after a stop
    // the label returns to a dimmed 1.
    EXPECT_EQ(text_colour(r.window->ui()._beat_num_label), QColor(theme::GREEN));
    r.app->_stop();
    EXPECT_EQ(r.window->ui()._beat_num_label->text(), u("1"));
    EXPECT_EQ(text_colour(r.window->ui()._beat_num_label), QColor(theme::FG_DIM));
}

TEST(Tooltip, ShowsAfterTheDelayBelowTheWidgetAndHidesOnPress) {
    QWidget host;
    host.resize(200, 100);
    auto* w = new QWidget(&host);
    w->setGeometry(20, 10, 50, 30);
    host.show();
    auto* tip = new Tooltip(w, u("Hint"));
    QEvent enter(QEvent::Enter);
    // sendEvent delivers at once, so the tip is already pending on the next line without running
    // the event loop.
    QApplication::sendEvent(w, &enter);
    EXPECT_TRUE(tip->pending());
    EXPECT_EQ(tip->tip_window(), nullptr);
    QTest::qWait(Tooltip::DELAY_MS + 150);
    ASSERT_NE(tip->tip_window(), nullptr);
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    // The tip sits 4 pixels right of the widget's left edge and 6 below its bottom: with a height
    // of 30, that is 36 pixels below the widget's top.
    EXPECT_EQ(tip->tip_window()->pos(), QPoint(at.x() + 4, at.y() + w->height() + 6));
    QTest::mousePress(w, Qt::LeftButton);
    EXPECT_EQ(tip->tip_window(), nullptr);
    // A press cancels a pending tip too.
    QApplication::sendEvent(w, &enter);
    QTest::mousePress(w, Qt::LeftButton);
    EXPECT_FALSE(tip->pending());
    // Waits past the full delay to prove that the cancelled tip does not turn up later.
    QTest::qWait(Tooltip::DELAY_MS + 100);
    EXPECT_EQ(tip->tip_window(), nullptr);
    // Leaving hides it.
    QApplication::sendEvent(w, &enter);
    QTest::qWait(Tooltip::DELAY_MS + 100);
    ASSERT_NE(tip->tip_window(), nullptr);
    QEvent leave(QEvent::Leave);
    // The tip is open at this point, and leaving must close it immediately, with no further wait.
    QApplication::sendEvent(w, &leave);
    EXPECT_EQ(tip->tip_window(), nullptr);
}

TEST(Tooltip, EmptyTextIsNeverShown) {
    QWidget w;
    w.show();
    auto* tip = new Tooltip(&w, QString());
    // Calls show_tip() directly, which skips the delay and tests the empty text alone.
    tip->show_tip();
    EXPECT_EQ(tip->tip_window(), nullptr);
}

TEST(MainWindow, AboutDialogIsModalFixedAndCentredOnTheWindow) {
    AppRig r;
    r.window->show();
    r.window->move(100, 80);
    QApplication::processEvents();
    AboutDialog* dlg = AboutDialog::open(r.window, {});
    EXPECT_EQ(dlg->windowTitle(), u("About Ritmora"));
    EXPECT_TRUE(dlg->isModal() || dlg->windowModality() == Qt::ApplicationModal);
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());
    const QRect m = r.window->geometry();
    // Half of the spare width goes to the left: a window 500 wide and a dialog 300 wide would give
    // an offset of 100. The height works the same way.
    EXPECT_EQ(dlg->x(), m.x() + (m.width() - dlg->width()) / 2);
    EXPECT_EQ(dlg->y(), m.y() + (m.height() - dlg->height()) / 2);
    bool version_shown = false;
    // Looks through all labels because the one with the version is not known by name; one match is
    // enough.
    for (QLabel* l : dlg->findChildren<QLabel*>()) version_shown |= l->text() == u("versione ") + u(VERSION);
    EXPECT_TRUE(version_shown);
    // A QPointer turns null when its object is destroyed, so it can be tested safely after the
    // dialog is gone.
    QPointer<AboutDialog> alive(dlg);
    QTest::mouseClick(dlg->findChild<QPushButton*>(u("about_ok")), Qt::LeftButton);
    QApplication::processEvents();
    // processEvents() does not carry out a deleteLater() requested at this level, so the deferred
    // deletions are sent explicitly.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
}

}  // namespace
}  // namespace ritmora::test

namespace ritmora::test {
namespace {

TEST(MainWindow, ScreenshotWhileRunning) {
    AppRig r([](Config& c) {
        Json desk = default_osc_target();
        desk["name"] = "Lighting desk";
        Json show = default_osc_target();
        show["name"] = "Show PC";
        show["protocol"] = "tcp";
        Json off = default_osc_target();
        off["name"] = "Video";
        off["enabled"] = false;
        c.targets = Json::array({desk, show, off});
    });
    r.window->show();
    // Lets the size settle after the first layout, as in the resize test.
    r.time.advance(0.25);
    r.app->_start();
    // The readout expected below belongs to the louder level: 20 · log10(0.2) is about -13.98,
    // shown as -14.0 dB.
    const float levels[] = {0.2f, 0.05f};
    r.cb().on_level(levels);
    r.cb().on_debug_acf(0.86, "");
    r.cb().on_bpm(128.0);
    r.poll();
    r.cb().on_beat_phase(r.time.now() + 0.1);
    r.poll();
    // At 128 BPM a beat lasts 60000 / 128 = 468.75 ms. The first falls at 0.1 s, and 468 ms later
    // the label is expected to show 2.
    r.time.advance(0.1 + 0.468);  // beat 2
    // Plays the part of the sender, reporting through the callback kept by FakeBackends that this
    // target's TCP connection is down.
    r.backends.on_tcp("Show PC", false);
    // Pressed after the last tempo report, so the readout still shows 128.00; the factor would
    // take effect with the next report.
    r.app->_bpm_mul2();
    r.poll();
    QApplication::processEvents();
    const QString path = QStringLiteral("/tmp/ritmora_main_running.png");
    ASSERT_TRUE(r.window->grab().save(path));
    EXPECT_EQ(r.window->ui()._lbl_bpm->text(), u("128.00"));
    EXPECT_EQ(r.window->ui()._beat_num_label->text(), u("2"));
    QLabel* db = r.window->ui()._vu_db_label;
    EXPECT_EQ(db->text(), u("-14.0 dB"));
    // Measures a longer reading than the one on screen, so the label is known to have room for two
    // digits and the sign.
    EXPECT_LE(QFontMetrics(db->font()).horizontalAdvance(u("-60.0 dB")), db->width()) << "the sign is never cut off";
    std::printf("screenshot: %s (%dx%d)\n", path.toUtf8().constData(), r.window->width(), r.window->height());
}

}  // namespace
}  // namespace ritmora::test
