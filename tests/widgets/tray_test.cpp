/*
 * Tests how the main window goes to the system tray and back, with and without a tray host. The
 * TrayMenu tests call go_to_tray() directly and trigger menu entries, so they need no host. The
 * TrayUnderX tests start the TrayChild scenarios in a child process under an X server, where
 * minimising the window has to do the work. Menu actions are posted, so their effects are read
 * only after the event loop has run, through settle() or wait_for().
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include "icon/metronome_icon.h"
#include "widget_test_util.h"
#include "widgets/tray_icon.h"
#include "x_scenario.h"

extern char** environ;

namespace ritmora {
namespace {

using test::child_scenario_is;
using test::run_x_scenario;

constexpr int TRAY_WAIT_MS = 10000;
// The parent tests pass this variable name on and the child tests check it, so both sides must use
// the same one.
const char* const CHILD_ENV = "RITMORA_TRAY_CHILD";

QIcon app_icon() { return QIcon(QPixmap::fromImage(icon::make(64))); }

// The callbacks hold a pointer to this object, so it must outlive the tray and must not be copied
// or moved in between; the tests declare it before the tray. The running flag is read at the time
// of the call, so a test can change it later.
struct Counts {
    bool running = false;
    int toggles = 0, resyncs = 0, quits = 0, restored = 0;
    TrayCallbacks callbacks() {
        return {[this] { return running; }, [this] { ++toggles; }, [this] { ++resyncs; }, [this] { ++quits; },
                [this] { ++restored; }};
    }
};

// Separators become "|", so comparing one list checks the texts, their order and their grouping.
QStringList menu_texts(QMenu* m) {
    QStringList out;
    for (QAction* a : m->actions()) out << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return out;
}

// Gives null when no entry has this text, and the callers use the result at once. Ask only for
// what the menu shows at that moment: "Start" and "Stop" replace each other with the running flag.
QAction* action(QMenu* m, const QString& text) {
    for (QAction* a : m->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// The condition is tested before the time limit, so one that already holds succeeds even with a
// limit of 0. qWait() runs the event loop between tests, which lets posted calls and window events
// arrive.
bool wait_for(const std::function<bool()>& cond, int ms) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

TEST(TrayMenu, EntriesFollowTheRunningFlagAndActionsArePosted) {
    QWidget main;
    main.show();
    Counts c;
    TrayIcon tray(&main, app_icon(), QStringLiteral("1.0.0a build 20250101"), c.callbacks());
    tray.go_to_tray();
    ASSERT_TRUE(tray.in_tray());
    EXPECT_FALSE(main.isVisible());
    // The handler is off while the window is in the tray and must be on again after it has been
    // restored, as checked below.
    EXPECT_FALSE(tray.minimise_handler());
    EXPECT_EQ(tray.tray()->toolTip(), QStringLiteral("Ritmora v1.0.0a build 20250101"));
    EXPECT_EQ(tray.menu()->defaultAction()->text(), QStringLiteral("Open Ritmora"));
    EXPECT_EQ(menu_texts(tray.menu()), (QStringList{"Open Ritmora", "|", "Start", "Resync", "|", "Quit"}));
    EXPECT_FALSE(action(tray.menu(), "Resync")->isEnabled());

    // The flag alone announces nothing. The test expects the menu to follow it after
    // update_title() here and after aboutToShow further down.
    c.running = true;
    tray.update_title(QStringLiteral("Listening\u2026"));
    EXPECT_EQ(tray.tray()->toolTip(), QStringLiteral("Ritmora  \u2014  Listening\u2026"));
    EXPECT_EQ(menu_texts(tray.menu())[2], QStringLiteral("Stop"));
    EXPECT_TRUE(action(tray.menu(), "Resync")->isEnabled());

    action(tray.menu(), "Stop")->trigger();
    action(tray.menu(), "Resync")->trigger();
    EXPECT_EQ(c.toggles + c.resyncs, 0);  // posted, not run inside the menu
    test::settle();
    EXPECT_EQ(c.toggles, 1);
    EXPECT_EQ(c.resyncs, 1);

    c.running = false;
    emit tray.menu()->aboutToShow();
    EXPECT_EQ(menu_texts(tray.menu())[2], QStringLiteral("Start"));
    EXPECT_FALSE(action(tray.menu(), "Resync")->isEnabled());

    action(tray.menu(), "Open Ritmora")->trigger();
    // The tray state ends at once, but the window is shown by a posted call, so its visibility is
    // checked after settle().
    EXPECT_FALSE(tray.in_tray());
    test::settle();
    EXPECT_TRUE(main.isVisible());
    EXPECT_TRUE(tray.minimise_handler());
    EXPECT_EQ(c.restored, 1);
    tray.update_title(QStringLiteral("Ready"));  // no tray icon: ignored

    tray.go_to_tray();
    action(tray.menu(), "Quit")->trigger();
    test::settle();
    EXPECT_EQ(c.quits, 1);
    tray.stop();
    EXPECT_FALSE(tray.in_tray());
}

TEST(TrayMenu, QuitMayDestroyTheTray) {
    QWidget main;
    auto* tray = new TrayIcon(&main, app_icon(), QStringLiteral("1"), {});
    bool quit = false;
    TrayCallbacks cb;
    cb.on_quit = [&] {
        // The lambda refers to the variable and not to an object, so it deletes the second tray,
        // which is assigned after the lambda is made. Posting the action matters here: the menu
        // that sent it is no longer in the middle of its own signal when its owner goes.
        delete tray;
        quit = true;
    };
    delete tray;
    tray = new TrayIcon(&main, app_icon(), QStringLiteral("1"), cb);
    tray->go_to_tray();
    action(tray->menu(), "Quit")->trigger();
    test::settle();
    EXPECT_TRUE(quit);
}

TEST(TrayMinimise, OrdinaryWithoutATrayHost) {
    if (TrayIcon::host_available()) GTEST_SKIP() << "a tray host is running";
    QWidget main;
    main.show();
    Counts c;
    TrayIcon tray(&main, app_icon(), QStringLiteral("1"), c.callbacks());
    main.showMinimized();
    test::settle();
    EXPECT_FALSE(tray.in_tray());
    // Qt still counts a minimised window as visible, so this tells an ordinary minimise from
    // hiding in the tray.
    EXPECT_TRUE(main.isVisible());
}

// ---- under a real X server, in a child process of this binary ----

TEST(TrayUnderX, IconAppearsOnMinimiseWithTheMenu) { run_x_scenario(CHILD_ENV, "TrayChild", "WithHost", true); }

// The names are those of the TrayChild test below, and the last argument is false for the scenario
// that has no tray host.
TEST(TrayUnderX, OrdinaryMinimiseWithoutATrayHost) { run_x_scenario(CHILD_ENV, "TrayChild", "WithoutHost", false); }

TEST(TrayChild, WithHost) {
    // An ordinary run of the binary also reaches this test, and skips it unless the variable
    // selects this scenario.
    if (!child_scenario_is(CHILD_ENV, "WithHost")) GTEST_SKIP() << "runs under TrayUnderX";
    ASSERT_TRUE(wait_for([] { return TrayIcon::host_available(); }, TRAY_WAIT_MS)) << "no tray host appeared";
    QWidget main;
    main.resize(300, 200);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    Counts c;
    TrayIcon tray(&main, app_icon(), QStringLiteral("1.0.0a"), c.callbacks());

    // Hidden behind the mini window: minimising never makes a tray icon.
    tray.set_minimise_handler(false);
    main.showMinimized();
    // Nothing is expected to happen, so there is no condition to wait for; a fixed time gives a
    // wrong tray icon the chance to appear.
    QTest::qWait(200);
    EXPECT_FALSE(tray.in_tray());
    main.showNormal();
    tray.set_minimise_handler(true);
    QTest::qWait(100);

    main.showMinimized();
    ASSERT_TRUE(wait_for([&] { return tray.in_tray(); }, 3000));
    EXPECT_FALSE(main.isVisible());
    // Embedded by the host: the icon has a real place on the screen.
    ASSERT_TRUE(wait_for([&] { return !tray.tray()->geometry().isEmpty(); }, TRAY_WAIT_MS));
    std::printf("tray icon at %d,%d %dx%d\n", tray.tray()->geometry().x(), tray.tray()->geometry().y(),
                tray.tray()->geometry().width(), tray.tray()->geometry().height());
    EXPECT_EQ(tray.tray()->toolTip(), QStringLiteral("Ritmora v1.0.0a"));
    if (const char* dir = std::getenv("RITMORA_SCREENSHOT_DIR")) {
        QTest::qWait(300);
        const QRect g = tray.tray()->geometry();
        QScreen* screen = QGuiApplication::primaryScreen();
        // Window 0 means the whole screen. The strip starts at the left edge, not at the icon, and
        // has 4 pixels above and below it: an icon 22 high at y = 10 gives rows 6 to 35.
        screen->grabWindow(0, 0, g.y() - 4, 240, g.height() + 8)
            .save(QString::fromUtf8(dir) + QStringLiteral("/tray_under_x.png"));
    }
    EXPECT_EQ(menu_texts(tray.menu()), (QStringList{"Open Ritmora", "|", "Start", "Resync", "|", "Quit"}));
    EXPECT_FALSE(action(tray.menu(), "Resync")->isEnabled());
    c.running = true;
    tray.update_title(QStringLiteral("128.00 BPM"));
    EXPECT_EQ(tray.tray()->toolTip(), QStringLiteral("Ritmora  \u2014  128.00 BPM"));
    EXPECT_EQ(menu_texts(tray.menu())[2], QStringLiteral("Stop"));
    EXPECT_TRUE(action(tray.menu(), "Resync")->isEnabled());

    action(tray.menu(), "Open Ritmora")->trigger();
    ASSERT_TRUE(wait_for([&] { return main.isVisible(); }, 3000));
    EXPECT_FALSE(tray.in_tray());
    // Being visible is not enough, since a minimised window is visible too; it must come back in
    // its normal state.
    EXPECT_FALSE(main.isMinimized());
    EXPECT_EQ(c.restored, 1);

    // The handler is back: the next minimise goes to the tray again, and Quit is offered there.
    main.showMinimized();
    ASSERT_TRUE(wait_for([&] { return tray.in_tray(); }, 3000));
    action(tray.menu(), "Quit")->trigger();
    ASSERT_TRUE(wait_for([&] { return c.quits == 1; }, 3000));
    tray.stop();
    EXPECT_FALSE(tray.in_tray());
}

TEST(TrayChild, WithoutHost) {
    if (!child_scenario_is(CHILD_ENV, "WithoutHost")) GTEST_SKIP() << "runs under TrayUnderX";
    ASSERT_FALSE(TrayIcon::host_available());
    QWidget main;
    main.resize(300, 200);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    Counts c;
    TrayIcon tray(&main, app_icon(), QStringLiteral("1.0.0a"), c.callbacks());
    main.showMinimized();
    QTest::qWait(300);
    EXPECT_FALSE(tray.in_tray());
    EXPECT_TRUE(main.isVisible());  // still a window of its own, just minimised
    EXPECT_TRUE(main.isMinimized());
}

}  // namespace
}  // namespace ritmora
