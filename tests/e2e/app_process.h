#pragma once
// Runs the real application as a child process with its own HOME and temporary directory.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ritmora::test {

class AppProcess {
public:
    // `home` becomes HOME and TMPDIR's parent; `display` the X display.
    AppProcess(const std::filesystem::path& home, const std::string& display,
               std::map<std::string, std::string> extra_env = {});
    ~AppProcess();  // kills the process if it still runs
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    bool running();
    // The exit status when the process ended within `timeout`; -signal when a signal ended it.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    std::string stderr_text() const;
    pid_t pid() const { return pid_; }

    static std::filesystem::path binary();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path err_file_;
};

}  // namespace ritmora::test
