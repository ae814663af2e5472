#pragma once
// Shared pieces of the end-to-end tests: the X display and the virtual sound card named by the
// environment, free ports, the application's configuration file, a real HTTP client, a real
// OSC receiver and a real-time player into the sound card.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <lo/lo.h>

#include "app_process.h"
#include "config/config.h"
#include "x11_client.h"

namespace httplib {
class Client;
}

namespace ritmora::test {

// The X server of scripts/run-tests.sh (RITMORA_TEST_DISPLAY), or empty.
std::string test_display();
// Why the real application cannot be tested here (no X server named, none reachable, no
// binary), or empty; connects `x` to the display on the way.
std::string app_unavailable(std::unique_ptr<X11Client>& x);
// A port that was free on all IPv4 interfaces a moment ago (SOCK_STREAM or SOCK_DGRAM).
int free_port(int socket_type);
// Wall-clock seconds since the epoch, the application's own time base.
double wall_now();
// Polls `done` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The virtual sound card of scripts/audio-rig.sh, when its environment is exported here.
struct RigInfo {
    bool ready = false;
    std::string why_not;     // when not ready
    std::optional<int> mic;  // PortAudio's index of "rig_mic"
};
const RigInfo& rig_info();

// Why the application cannot be tested on the rig here (no display, no X server, no program, no
// rig), or empty.
std::string rig_app_unavailable(const std::string& display, const X11Client& x);

// The configuration of an application that listens to rig_mic from its start and sends OSC over
// UDP to 127.0.0.1:osc_port, with its web remote on a free port.
Json rig_app_config(int osc_port);

// Plays a file into one of the rig's sinks in real time (paplay).
class RigPlayer {
public:
    explicit RigPlayer(const std::filesystem::path& file, const std::string& sink = "rig_in");
    ~RigPlayer();  // stops the player if it still runs
    RigPlayer(const RigPlayer&) = delete;
    RigPlayer& operator=(const RigPlayer&) = delete;
    bool started() const { return pid_ > 0; }
    double spawned_at() const { return spawned_at_; }  // wall clock, just before the spawn
    bool wait(std::chrono::milliseconds timeout);      // false: still running (then killed)

private:
    pid_t pid_ = -1;
    double spawned_at_ = 0.0;
};

// The application as the operator runs it: its own HOME with a configuration file, its window
// on the test display, its web remote on 127.0.0.1.
class LaunchedApp {
public:
    // Writes `config` (keys of the configuration file) and starts the program.
    LaunchedApp(const std::filesystem::path& home, const std::string& display, const Json& config);
    ~LaunchedApp();
    AppProcess& process() { return *process_; }
    std::filesystem::path config_file() const;
    // Waits for the main window; false when it did not appear.
    bool wait_for_window(X11Client& x, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits for the main window and for autostart's session, then lets the input stream settle;
    // false (with the reason in *why) when either does not come.
    bool wait_listening(X11Client& x, std::string* why);
    // Closes the window as a window manager does; the exit status, if it ended in time.
    std::optional<int> close(X11Client& x, std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // HTTP to the web remote at the configured port.
    int web_port() const { return web_port_; }
    std::optional<Json> get_state();
    bool post(const std::string& path);  // true when acknowledged with {"ok":true}
    httplib::Client& http();

private:
    std::filesystem::path home_;
    int web_port_ = 0;
    std::unique_ptr<AppProcess> process_;
    std::unique_ptr<httplib::Client> http_;
    std::optional<xcb_window_t> window_;
};

// One OSC message as received, with its arrival on the wall clock.
struct OscEvent {
    std::string path;
    char type = 0;  // 'i', 'f' or 0 without arguments
    int i = 0;
    float f = 0.0f;
    double at = 0.0;
};

// A UDP OSC receiver on a free port, decoding with liblo on its own thread.
class OscLog {
public:
    OscLog();
    ~OscLog();
    OscLog(const OscLog&) = delete;
    OscLog& operator=(const OscLog&) = delete;
    bool ok() const { return server_ != nullptr; }
    int port() const;
    std::vector<OscEvent> events() const;

private:
    static int handler(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* self);
    lo_server_thread server_ = nullptr;
    mutable std::mutex mu_;
    std::vector<OscEvent> events_;
};

// Node, Debian's chromium and playwright-core for the page tests, or why they are missing.
struct BrowserKit {
    std::string node, chromium, why_not;
    std::filesystem::path script_dir;  // tests/web/browser
};
BrowserKit browser_kit();

}  // namespace ritmora::test
