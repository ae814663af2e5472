// The whole application minimised under a real X server: with a tray host (trayer) it goes to
// the tray with its menu and comes back; without one minimising is ordinary. Each scenario runs
// in a child process of this binary on its own Xvfb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/display_parts.h"
#include "app_rig.h"
#include "widgets/tray_icon.h"
#include "x_scenario.h"

extern char** environ;

namespace ritmora::test {
namespace {

// Upper limit for steps that depend on the tray host: its appearance and the embedding of the
// icon. Changes to the window itself are given 3000 ms below.
constexpr int WAIT_MS = 10000;
const char* const CHILD_ENV = "RITMORA_APP_TRAY_CHILD";

// Polls about every 20 ms. qWait keeps Qt's events running, which a plain sleep would not, so the
// awaited state can actually change. The condition is tested before the clock, so one that becomes
// true during the last wait still counts.
bool wait_for(const std::function<bool()>& cond, int ms) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

// Separators appear as a bar, so positions in this list equal indexes into actions().
QStringList menu_texts(QMenu* m) {
    QStringList out;
    for (QAction* a : m->actions()) out << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return out;
}

TEST(AppTrayUnderX, MinimiseGoesToTheTrayAndBack) { run_x_scenario(CHILD_ENV, "AppTrayChild", "WithHost", true); }

TEST(AppTrayUnderX, OrdinaryMinimiseWithoutATrayHost) {
    run_x_scenario(CHILD_ENV, "AppTrayChild", "WithoutHost", false);
}

// Skipped in an ordinary run. The parent test above starts it in a child process with its own X
// server.
TEST(AppTrayChild, WithHost) {
    if (!child_scenario_is(CHILD_ENV, "WithHost")) GTEST_SKIP() << "runs under AppTrayUnderX";
    ASSERT_TRUE(wait_for([] { return TrayIcon::host_available(); }, WAIT_MS)) << "no tray host appeared";
    AppRig r;
    r.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(r.window));
    EXPECT_FALSE(r.window->windowIcon().isNull());
    TrayIcon* tray = r.presenter->displays().tray.data();
    ASSERT_NE(tray, nullptr);

    // Hiding a panel never sends the window to the tray.
    r.app->config().show_algo_monitor = false;
    r.app->on_settings_changed();
    // Nothing should happen here, so there is no condition to wait for. The fixed pause gives a
    // wrong move to the tray time to show itself.
    QTest::qWait(200);
    EXPECT_FALSE(tray->in_tray());

    r.window->showMinimized();
    ASSERT_TRUE(wait_for([&] { return tray->in_tray(); }, 3000));
    EXPECT_FALSE(r.window->isVisible());
    // in_tray can be true before the host has placed the icon; a geometry that is not empty shows
    // that it has.
    ASSERT_TRUE(wait_for([&] { return !tray->tray()->geometry().isEmpty(); }, WAIT_MS)) << "not embedded";
    EXPECT_TRUE(tray->tray()->toolTip().startsWith(QStringLiteral("Ritmora v")));
    // Emitted by hand, so the menu brings its entries up to date without popping up.
    emit tray->menu()->aboutToShow();
    EXPECT_EQ(menu_texts(tray->menu()), (QStringList{"Open Ritmora", "|", "Start", "Resync", "|", "Quit"}));
    // Index 3 is Resync, since the separator at 1 counts. It is disabled until a session runs.
    EXPECT_FALSE(tray->menu()->actions()[3]->isEnabled());

    r.app->_start();
    EXPECT_EQ(tray->tray()->toolTip(), QString::fromUtf8("Ritmora  —  Listening…"));
    emit tray->menu()->aboutToShow();
    EXPECT_EQ(tray->menu()->actions()[2]->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(tray->menu()->actions()[3]->isEnabled());

    tray->menu()->defaultAction()->trigger();  // "Open Ritmora"
    ASSERT_TRUE(wait_for([&] { return r.window->isVisible(); }, 3000));
    EXPECT_FALSE(tray->in_tray());
    EXPECT_FALSE(r.window->isMinimized());

    r.window->showMinimized();
    ASSERT_TRUE(wait_for([&] { return tray->in_tray(); }, 3000));
    // Quit is chosen from the tray while a session runs, so it must also take the icon away and
    // stop that session.
    tray->menu()->actions()[5]->trigger();  // "Quit"
    ASSERT_TRUE(wait_for([&] { return r.quits == 1; }, 3000));
    EXPECT_FALSE(tray->in_tray());
    EXPECT_FALSE(r.app->running());
}

TEST(AppTrayChild, WithoutHost) {
    if (!child_scenario_is(CHILD_ENV, "WithoutHost")) GTEST_SKIP() << "runs under AppTrayUnderX";
    ASSERT_FALSE(TrayIcon::host_available());
    AppRig r;
    r.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(r.window));
    EXPECT_FALSE(r.window->windowIcon().isNull()) << "the window icon does not depend on a tray host";
    r.window->showMinimized();
    // A fixed pause again, because the tray must stay unused.
    QTest::qWait(300);
    EXPECT_FALSE(r.presenter->displays().tray->in_tray());
    // Qt still reports a minimised window as visible. Together with isMinimized this tells an
    // ordinary minimise from the tray case, where the window is hidden.
    EXPECT_TRUE(r.window->isVisible());
    EXPECT_TRUE(r.window->isMinimized());
}

}  // namespace
}  // namespace ritmora::test
