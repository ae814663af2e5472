/*
 * Runs a single test of this same binary again in a child process and judges it from outside.
 * run_x_scenario brings up the X server and, if asked, the tray host, then hands the display to
 * run_child_scenario. That one selects the test with a filter and marks the child through an
 * environment variable, which child_scenario_is reads on the other side.
 */
#include "x_scenario.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include "xvfb.h"

namespace ritmora::test {

namespace {
constexpr int CHILD_TIMEOUT_MS = 60000;
}

bool child_scenario_is(const char* env_name, const char* scenario) {
    const char* v = std::getenv(env_name);
    return v && std::string(v) == scenario;
}

std::string run_child_scenario(const std::string& display, const char* env_name, const char* suite,
                               const char* scenario) {
    QProcess child;
    QProcessEnvironment env = x_env(display);
    env.insert(QString::fromLatin1(env_name), QString::fromLatin1(scenario));
    // The X platform plugin's D-Bus library keeps a buffer to the end; leaks are checked in-process.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    // Appended last so that it overrides an earlier setting: "a=1" becomes "a=1:detect_leaks=0",
    // and an empty value gets no leading colon.
    env.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(suite), QString::fromLatin1(scenario))});
    const bool finished = child.waitForFinished(CHILD_TIMEOUT_MS);
    // finished stays false after the kill, so the test still fails; the second wait reaps the
    // child and lets its last output be read.
    if (!finished) child.kill(), child.waitForFinished(2000);
    const std::string out = child.readAll().toStdString();
    EXPECT_TRUE(finished) << out;
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(child.exitCode(), 0) << out;
    // A filter that matches nothing, or a skipped test, also exits with 0. Only this line proves
    // that the scenario ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return out;
}

void run_x_scenario(const char* env_name, const char* suite, const char* scenario, bool with_tray_host) {
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    // Skips and fatal failures return from this function only; the calling test carries on after
    // the call.
    if (with_tray_host && trayer.isEmpty()) GTEST_SKIP() << "trayer is not installed";
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    // Declared after the X server, so it is destroyed first and the tray host never outlives its
    // display on an early return.
    QProcess host;
    if (with_tray_host) {
        host.setProcessEnvironment(x_env(x.display()));
        host.start(trayer, {QStringLiteral("--expand"), QStringLiteral("false")});
        ASSERT_TRUE(host.waitForStarted(5000));
    }
    run_child_scenario(x.display(), env_name, suite, scenario);
    if (with_tray_host) {
        host.terminate();
        if (!host.waitForFinished(3000)) host.kill(), host.waitForFinished(2000);
    }
}

}  // namespace ritmora::test
