/*
 * Gives the end-to-end tests their common machinery: it finds out what the machine offers, starts
 * the application with a written configuration, feeds it sound and records the OSC messages it
 * sends. A test first asks for a skip reason, then opens an OscLog, puts its port into the
 * configuration, launches the application and plays a clip. OSC messages arrive on liblo's thread
 * and are shared with the test through a mutex and copies. Player starts and OSC arrivals are
 * stamped with wall_now(), so they compare directly, while timeouts run on the steady clock.
 */
#include "e2e_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "audio/portaudio_system.h"
#include "test_support.h"

// Handed to posix_spawnp, so that paplay inherits PULSE_SERVER and reaches the same sound server.
extern char** environ;

namespace ritmora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string test_display() {
    const char* d = std::getenv("RITMORA_TEST_DISPLAY");
    return d ? d : "";
}

namespace {

// Holds one connection to the test display while the tests run, so the server does not reset
// between two tests.
class DisplayKeeper : public ::testing::Environment {
public:
    void SetUp() override {
        if (const std::string d = test_display(); !d.empty()) x_ = std::make_unique<X11Client>(d);
    }
    void TearDown() override { x_.reset(); }

private:
    std::unique_ptr<X11Client> x_;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so this pointer is neither read nor freed here.
[[maybe_unused]] ::testing::Environment* const display_keeper = ::testing::AddGlobalTestEnvironment(new DisplayKeeper);

}  // namespace

int free_port(int socket_type) {
    const int s = ::socket(AF_INET, socket_type, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 makes the kernel choose a free port at bind(); getsockname() then tells which one. If
    // any of the calls fails, the function returns 0.
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The steady clock keeps the timeout right even if the wall clock is adjusted meanwhile.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so the condition is tried at least once even with a zero
        // timeout, and once more after the last sleep. The time `done` itself takes comes on top
        // of the timeout.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

bool in_path(const std::string& name, std::string* where = nullptr) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Without a further colon, substr(0, npos) takes all that is left.
        // "/usr/local/bin:/usr/bin" is tried as "/usr/local/bin", then as "/usr/bin", after which
        // rest is empty and the loop ends.
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            if (where) *where = candidate.string();
            return true;
        }
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return false;
}

RigInfo find_rig() {
    RigInfo r;
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server) {
        r.why_not = "PULSE_SERVER is not set (scripts/run-tests.sh starts the virtual sound card)";
        return r;
    }
    if (!in_path("paplay")) {
        r.why_not = "paplay is not installed";
        return r;
    }
    // Keeps PortAudio initialised while the devices are listed below, and ends with this function.
    audio::PortAudioSession pa;
    if (!pa.ok()) {
        r.why_not = "PortAudio: " + pa.error();
        return r;
    }
    // The name alone is not enough: an entry without input channels cannot be captured from. If
    // several match, the last one wins.
    for (const auto& d : audio::list_devices())
        if (d.name == "rig_mic" && d.max_input_channels > 0) r.mic = d.index;
    if (!r.mic) {
        r.why_not = "PortAudio does not list rig_mic";
        return r;
    }
    r.ready = true;
    return r;
}

}  // namespace

std::string app_unavailable(std::unique_ptr<X11Client>& x) {
    const std::string display = test_display();
    if (display.empty()) return "RITMORA_TEST_DISPLAY names no X server (scripts/run-tests.sh starts one)";
    // The caller gets the connection even when a later check fails; with no display named, `x` is
    // left as it was.
    x = std::make_unique<X11Client>(display);
    if (!x->ok()) return "cannot connect to X server " + display;
    if (!fs::exists(AppProcess::binary())) return "no application binary";
    return {};
}

const RigInfo& rig_info() {
    // The search runs once per process, on the first call, and later calls get the same answer,
    // even if the sound server has been stopped or restarted since.
    static const RigInfo info = find_rig();
    return info;
}

std::string rig_app_unavailable(const std::string& display, const X11Client& x) {
    // Checked before the connection, so an unset variable is reported as such and not as an
    // unreachable server.
    if (display.empty()) return "RITMORA_TEST_DISPLAY names no X server (scripts/run-tests.sh starts one)";
    if (!x.ok()) return "cannot connect to X server " + display;
    if (!fs::exists(AppProcess::binary())) return "no application binary";
    if (!rig_info().ready) return rig_info().why_not;
    return "";
}

bool LaunchedApp::wait_listening(X11Client& x, std::string* why) {
    if (!wait_for_window(x)) {
        *why = "no main window: " + process().stderr_text();
        return false;
    }
    if (!wait_until(
            [&] {
                // No answer yet, as while the web remote is still starting, counts as not running
                // and is polled again.
                auto st = get_state();
                return st && (*st)["running"] == true;
            },
            5s)) {
        *why = "autostart did not start the session: " + process().stderr_text();
        return false;
    }
    std::this_thread::sleep_for(500ms);  // the input stream settles
    return true;
}

Json rig_app_config(int osc_port) {
    Json target = default_osc_target();
    target["ip"] = "127.0.0.1";
    target["port"] = osc_port;
    target["protocol"] = "udp";
    Json config = Json::object();
    // Falls back to 0 so that an absent rig does not dereference an empty optional; tests check
    // rig_app_unavailable() before they use this.
    config["audio_device_index"] = rig_info().mic ? *rig_info().mic : 0;
    config["audio_device_name"] = "rig_mic";
    // wait_listening() relies on this: it sends no start request and only waits for the session to
    // run.
    config["autostart"] = true;
    config["metro_hold_on_nobeat"] = false;
    config["targets"] = Json::array({target});
    config["web_port"] = free_port(SOCK_STREAM);
    return config;
}

RigPlayer::RigPlayer(const fs::path& file, const std::string& sink) {
    // argv needs writable char pointers, so both strings are copied into locals that live until
    // the spawn has returned.
    std::string path = file.string();
    std::string device = sink;
    std::vector<char*> argv = {const_cast<char*>("paplay"), const_cast<char*>("-d"), device.data(), path.data(),
                               nullptr};
    spawned_at_ = wall_now();
    pid_t pid = -1;
    // posix_spawnp returns an error number, not -1. On failure pid_ stays -1, which makes
    // started() false and wait() return at once.
    if (posix_spawnp(&pid, "paplay", nullptr, nullptr, argv.data(), environ) == 0) pid_ = pid;
}

RigPlayer::~RigPlayer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Reaps the child, and kills it if it has not obeyed SIGTERM within 2 s.
        wait(2s);
    }
}

bool RigPlayer::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_ || r < 0) {
            // Forgets the pid once the child is reaped or cannot be waited for, so the destructor
            // does not signal a number the system may have given to another process.
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie.
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return false;
}

LaunchedApp::LaunchedApp(const fs::path& home, const std::string& display, const Json& config) : home_(home) {
    fs::create_directories(config_file().parent_path());
    // Written before the process is created below, so the program finds the file when it starts.
    write_text(config_file(), config.dump(2));
    if (config.contains("web_port") && config["web_port"].is_number_integer())
        web_port_ = config["web_port"].get<int>();
    process_ = std::make_unique<AppProcess>(home, display);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", web_port_);
    // These limits keep a hanging application from blocking the test: a request fails instead, and
    // the polling loop around it goes on to check its deadline.
    http_->set_connection_timeout(2, 0);
    http_->set_read_timeout(3, 0);
    http_->set_write_timeout(3, 0);
}

LaunchedApp::~LaunchedApp() {
    http_.reset();
    process_.reset();  // kills it if it still runs
}

fs::path LaunchedApp::config_file() const { return home_ / ".config" / "Ritmora" / "ritmora.json"; }

bool LaunchedApp::wait_for_window(X11Client& x, std::chrono::milliseconds timeout) {
    // Also ends when the process has exited, so a crash at startup is reported at once and not
    // after the full timeout.
    wait_until([&] { return (window_ = x.find_window("Ritmora  v")).has_value() || !process_->running(); }, timeout);
    return window_.has_value();
}

std::optional<int> LaunchedApp::close(X11Client& x, std::chrono::milliseconds timeout) {
    // window_ is set only by wait_for_window(); without it there is nothing to close and the
    // process is asked to end by signal.
    if (window_)
        x.request_close(*window_);
    else
        process_->signal(SIGTERM);
    return process_->wait(timeout);
}

httplib::Client& LaunchedApp::http() { return *http_; }

std::optional<Json> LaunchedApp::get_state() {
    auto res = http_->Get("/api/state");
    // No connection, another status and a body that is not JSON all come back as nullopt, which
    // polling callers take as "not yet".
    if (!res || res->status != 200) return std::nullopt;
    try {
        return Json::parse(res->body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool LaunchedApp::post(const std::string& path) {
    auto res = http_->Post(path);
    // Compared as text, so even an added space in the answer would count as a refusal.
    return res && res->status == 200 && res->body == R"({"ok":true})";
}

OscLog::OscLog() {
    server_ = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
    if (!server_) return;
    // A null path and null types match every message. `this` goes along as user data, so the
    // object must stay at its address, and the handler is in place before the thread starts.
    lo_server_thread_add_method(server_, nullptr, nullptr, &OscLog::handler, this);
    lo_server_thread_start(server_);
}

OscLog::~OscLog() {
    // Stops liblo's thread while mu_ and events_ still exist, since the handler uses both.
    if (server_) lo_server_thread_free(server_);
}

int OscLog::port() const { return server_ ? lo_server_thread_get_port(server_) : 0; }

std::vector<OscEvent> OscLog::events() const {
    std::lock_guard l(mu_);
    return events_;
}

int OscLog::handler(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* self) {
    OscEvent e;
    // Taken before the lock, so waiting for a reader of events() does not shift the arrival time.
    e.at = wall_now();
    e.path = path;
    if (argc >= 1) {
        e.type = types[0];
        if (e.type == 'i') e.i = argv[0]->i;
        if (e.type == 'f') e.f = argv[0]->f;
    }
    auto* log = static_cast<OscLog*>(self);
    std::lock_guard l(log->mu_);
    log->events_.push_back(std::move(e));
    // Zero tells liblo that the message has been handled.
    return 0;
}

BrowserKit browser_kit() {
    BrowserKit k;
    k.script_dir = fs::path(RITMORA_SOURCE_DIR) / "tests" / "web" / "browser";
    const char* env = std::getenv("CHROMIUM");
    // The first executable candidate wins: CHROMIUM if it can be run, otherwise the system path.
    for (std::string p : {std::string(env ? env : ""), std::string("/usr/bin/chromium")})
        if (k.chromium.empty() && !p.empty() && ::access(p.c_str(), X_OK) == 0) k.chromium = p;
    // Also fills k.node. The chain stops at the first thing missing, so an empty why_not means
    // that the kit is complete.
    if (!in_path("node", &k.node))
        k.why_not = "node not found";
    else if (k.chromium.empty())
        k.why_not = "chromium not found";
    else if (!fs::exists(k.script_dir / "node_modules" / "playwright-core" / "package.json"))
        k.why_not = "playwright-core not installed (run tests/web/browser/setup.sh)";
    else if (!in_path("timeout"))
        k.why_not = "timeout(1) not found";
    return k;
}

}  // namespace ritmora::test
