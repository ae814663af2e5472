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
#include "xvfb.h"

extern char** environ;

namespace ritmora::test {
namespace {

constexpr int WAIT_MS = 10000;
constexpr int CHILD_TIMEOUT_MS = 60000;
const char* const CHILD_ENV = "RITMORA_APP_TRAY_CHILD";

bool wait_for(const std::function<bool()>& cond, int ms) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

void run_child(const std::string& display, const char* scenario) {
    QProcess child;
    QProcessEnvironment env = x_env(display);
    env.insert(QString::fromLatin1(CHILD_ENV), QString::fromLatin1(scenario));
    // The X platform plugin's D-Bus library keeps a buffer to the end; leaks are checked in-process.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=AppTrayChild.") + QString::fromLatin1(scenario)});
    const bool finished = child.waitForFinished(CHILD_TIMEOUT_MS);
    if (!finished) child.kill(), child.waitForFinished(2000);
    const std::string out = child.readAll().toStdString();
    EXPECT_TRUE(finished) << out;
    EXPECT_EQ(child.exitCode(), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

bool child_runs(const char* scenario) {
    const char* v = std::getenv(CHILD_ENV);
    return v && std::string(v) == scenario;
}

QStringList menu_texts(QMenu* m) {
    QStringList out;
    for (QAction* a : m->actions()) out << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return out;
}

TEST(AppTrayUnderX, MinimiseGoesToTheTrayAndBack) {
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

TEST(AppTrayUnderX, OrdinaryMinimiseWithoutATrayHost) {
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    run_child(x.display(), "WithoutHost");
}

TEST(AppTrayChild, WithHost) {
    if (!child_runs("WithHost")) GTEST_SKIP() << "runs under AppTrayUnderX";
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
    QTest::qWait(200);
    EXPECT_FALSE(tray->in_tray());

    r.window->showMinimized();
    ASSERT_TRUE(wait_for([&] { return tray->in_tray(); }, 3000));
    EXPECT_FALSE(r.window->isVisible());
    ASSERT_TRUE(wait_for([&] { return !tray->tray()->geometry().isEmpty(); }, WAIT_MS)) << "not embedded";
    EXPECT_TRUE(tray->tray()->toolTip().startsWith(QStringLiteral("Ritmora v")));
    emit tray->menu()->aboutToShow();
    EXPECT_EQ(menu_texts(tray->menu()), (QStringList{"Open Ritmora", "|", "Start", "Resync", "|", "Quit"}));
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
    tray->menu()->actions()[5]->trigger();  // "Quit"
    ASSERT_TRUE(wait_for([&] { return r.quits == 1; }, 3000));
    EXPECT_FALSE(tray->in_tray());
    EXPECT_FALSE(r.app->running());
}

TEST(AppTrayChild, WithoutHost) {
    if (!child_runs("WithoutHost")) GTEST_SKIP() << "runs under AppTrayUnderX";
    ASSERT_FALSE(TrayIcon::host_available());
    AppRig r;
    r.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(r.window));
    EXPECT_FALSE(r.window->windowIcon().isNull()) << "the window icon does not depend on a tray host";
    r.window->showMinimized();
    QTest::qWait(300);
    EXPECT_FALSE(r.presenter->displays().tray->in_tray());
    EXPECT_TRUE(r.window->isVisible());
    EXPECT_TRUE(r.window->isMinimized());
}

}  // namespace
}  // namespace ritmora::test
