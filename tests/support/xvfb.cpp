/*
 * Starts an X server as a child process and learns its display number through a pipe. The
 * constructor blocks until the server has written the number, closes the pipe or runs out of time,
 * and the destructor ends the process. x_env then builds the environment that sends a Qt child to
 * that display.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <QStandardPaths>

extern char** environ;

namespace ritmora::test {

namespace {
constexpr int X_START_TIMEOUT_MS = 10000;
}

Xvfb::Xvfb() {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    int fds[2];
    if (exe.isEmpty() || pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The server's end of the pipe becomes descriptor 3, the number passed after -displayfd.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string path = exe.toStdString();
    const char* argv[] = {path.c_str(), "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy closed, read() returns 0 if the server dies early, and the loop below
    // ends without using up the timeout.
    close(fds[1]);
    if (rc != 0) {
        // Keeps the destructor from signalling or waiting for a process that was never started.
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
    // The newline marks a complete number: "99\n" gives ":99". Without it display_ stays empty,
    // but pid_ is kept so that the destructor still stops the server.
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Blocks until the server has exited and leaves no zombie behind.
        waitpid(pid_, nullptr, 0);
    }
}

QProcessEnvironment x_env(const std::string& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    // Replaces the "offscreen" that main put into this process; main in the child then leaves
    // "xcb" alone.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));  // the X tray protocol, not a desktop bus
    return env;
}

}  // namespace ritmora::test
