#include "app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace ritmora::test {

namespace fs = std::filesystem;

fs::path AppProcess::binary() { return fs::path(RITMORA_BINARY_DIR) / "src" / "ritmora"; }

AppProcess::AppProcess(const fs::path& home, const std::string& display, std::map<std::string, std::string> extra_env) {
    fs::create_directories(home / "tmp");
    err_file_ = home / "stderr.txt";
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home.string();
    env["TMPDIR"] = (home / "tmp").string();
    env["DISPLAY"] = display;
    env["QT_QPA_PLATFORM"] = "xcb";
    env.erase("XDG_CONFIG_HOME_UNUSED");
    // Sanitizer builds: memory errors still end the program with a failure, but a leak report at
    // exit does not change its status. alsa-lib unloads its plugins when a stream closes, so what
    // they keep until exit shows up as leaks without a name (the test binaries keep libraries
    // mapped instead; the application must not).
    if (!env.count("LSAN_OPTIONS"))
        env["LSAN_OPTIONS"] = "exitcode=0:print_suppressions=0:suppressions=" +
                              (fs::path(RITMORA_SOURCE_DIR) / "tests/e2e/lsan_app.supp").string();
    for (auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> flat;
    for (auto& [k, v] : env) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = binary().string();

    pid_ = fork();
    if (pid_ == 0) {
        int fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            dup2(fd, 1);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        char* argv[] = {bin.data(), nullptr};
        execve(bin.c_str(), argv, envp.data());
        _exit(127);
    }
}

AppProcess::~AppProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(2000));
    }
}

bool AppProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> AppProcess::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

void AppProcess::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

std::string AppProcess::stderr_text() const { return read_text(err_file_); }

}  // namespace ritmora::test
