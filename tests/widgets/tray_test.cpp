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
#include "xvfb.h"

extern char** environ;

namespace ritmora {
namespace {

using test::x_env;
using test::Xvfb;

constexpr int TRAY_WAIT_MS = 10000;
constexpr int CHILD_TIMEOUT_MS = 60000;
const char* const CHILD_ENV = "RITMORA_TRAY_CHILD";

QIcon app_icon() { return QIcon(QPixmap::fromImage(icon::make(64))); }

struct Counts {
    bool running = false;
    int toggles = 0, resyncs = 0, quits = 0, restored = 0;
    TrayCallbacks callbacks() {
        return {[this] { return running; }, [this] { ++toggles; }, [this] { ++resyncs; }, [this] { ++quits; },
                [this] { ++restored; }};
    }
};

QStringList menu_texts(QMenu* m) {
    QStringList out;
    for (QAction* a : m->actions()) out << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return out;
}

QAction* action(QMenu* m, const QString& text) {
    for (QAction* a : m->actions())
        if (a->text() == text) return a;
    return nullptr;
}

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
    EXPECT_FALSE(tray.minimise_handler());
    EXPECT_EQ(tray.tray()->toolTip(), QStringLiteral("Ritmora v1.0.0a build 20250101"));
    EXPECT_EQ(tray.menu()->defaultAction()->text(), QStringLiteral("Open Ritmora"));
    EXPECT_EQ(menu_texts(tray.menu()), (QStringList{"Open Ritmora", "|", "Start", "Resync", "|", "Quit"}));
    EXPECT_FALSE(action(tray.menu(), "Resync")->isEnabled());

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
    EXPECT_TRUE(main.isVisible());
}

// ---- under a real X server, in a child process of this binary ----

// Runs one child test of this binary on the display; returns its output, fails on a non-zero exit.
std::string run_child(const std::string& display, const char* scenario) {
    QProcess child;
    QProcessEnvironment env = x_env(display);
    env.insert(QString::fromLatin1(CHILD_ENV), QString::fromLatin1(scenario));
    // The X platform plugin's D-Bus library keeps a buffer to the end; leaks are checked in-process.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=TrayChild.") + QString::fromLatin1(scenario)});
    const bool finished = child.waitForFinished(CHILD_TIMEOUT_MS);
    if (!finished) child.kill(), child.waitForFinished(2000);
    const std::string out = child.readAll().toStdString();
    EXPECT_TRUE(finished) << out;
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(child.exitCode(), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return out;
}

TEST(TrayUnderX, IconAppearsOnMinimiseWithTheMenu) {
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (trayer.isEmpty()) GTEST_SKIP() << "trayer is not installed";
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    QProcess host;
    host.setProcessEnvironment(x_env(x.display()));
    host.start(trayer, {QStringLiteral("--expand"), QStringLiteral("false")});
    ASSERT_TRUE(host.waitForStarted(5000));
    run_child(x.display(), "WithHost");
    host.terminate();
    if (!host.waitForFinished(3000)) host.kill(), host.waitForFinished(2000);
}

TEST(TrayUnderX, OrdinaryMinimiseWithoutATrayHost) {
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    run_child(x.display(), "WithoutHost");
}

bool child_runs(const char* scenario) {
    const char* v = std::getenv(CHILD_ENV);
    return v && std::string(v) == scenario;
}

TEST(TrayChild, WithHost) {
    if (!child_runs("WithHost")) GTEST_SKIP() << "runs under TrayUnderX";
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
    if (!child_runs("WithoutHost")) GTEST_SKIP() << "runs under TrayUnderX";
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
