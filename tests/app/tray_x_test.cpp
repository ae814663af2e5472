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

extern char** environ;

namespace ritmora::test {
namespace {

constexpr int X_START_TIMEOUT_MS = 10000;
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

// Xvfb on a display number it picks itself (-displayfd); stopped when this goes.
class Xvfb {
public:
    Xvfb() {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        int fds[2];
        if (exe.isEmpty() || pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const std::string path = exe.toStdString();
        const char* argv[] = {path.c_str(), "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                              nullptr};
        const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(X_START_TIMEOUT_MS);
        while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[16];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

QProcessEnvironment x_env(const std::string& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));  // the X tray protocol, not a desktop bus
    return env;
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
    r.app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(r.app.get()));
    EXPECT_FALSE(r.app->windowIcon().isNull());
    TrayIcon* tray = r.app->displays().tray.data();
    ASSERT_NE(tray, nullptr);

    // Hiding a panel never sends the window to the tray.
    r.app->config().show_algo_monitor = false;
    r.app->on_settings_changed();
    QTest::qWait(200);
    EXPECT_FALSE(tray->in_tray());

    r.app->showMinimized();
    ASSERT_TRUE(wait_for([&] { return tray->in_tray(); }, 3000));
    EXPECT_FALSE(r.app->isVisible());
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
    ASSERT_TRUE(wait_for([&] { return r.app->isVisible(); }, 3000));
    EXPECT_FALSE(tray->in_tray());
    EXPECT_FALSE(r.app->isMinimized());

    r.app->showMinimized();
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
    r.app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(r.app.get()));
    EXPECT_FALSE(r.app->windowIcon().isNull()) << "the window icon does not depend on a tray host";
    r.app->showMinimized();
    QTest::qWait(300);
    EXPECT_FALSE(r.app->displays().tray->in_tray());
    EXPECT_TRUE(r.app->isVisible());
    EXPECT_TRUE(r.app->isMinimized());
}

}  // namespace
}  // namespace ritmora::test
