#pragma once
// A private X server for tests that need one of their own (tray hosts, window managers).

#include <sys/types.h>

#include <string>

#include <QProcessEnvironment>

namespace ritmora::test {

// Xvfb on a display number it picks itself (-displayfd); stopped when this goes.
// display() is empty when Xvfb is missing or did not start within 10 s.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The environment of a child process that runs on `display` with Qt's X platform.
QProcessEnvironment x_env(const std::string& display);

}  // namespace ritmora::test
