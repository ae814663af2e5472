// The metronome's /beat messages at a real UDP receiver on 127.0.0.1 while the UI thread is
// deliberately loaded: a timer burns `--load-ms` of CPU every `--every-ms`, as a heavy repaint
// would. The application runs in-process with a stand-in engine that reports 120 BPM once and
// one beat prediction; the OSC sender is the real one. Prints the spread of the intervals
// between arrivals (their ideal is the 500 ms period).
//
//   osc_jitter [--seconds N] [--load-ms L] [--every-ms E]     (run it under an X server)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "app/app_root.h"
#include "app/ritmora_app.h"
#include "config/config.h"

namespace {

using namespace ritmora;
using Steady = std::chrono::steady_clock;

// Does nothing on its own: main keeps the callbacks the application hands over and calls them in
// the engine's place.
class StandInEngine final : public EngineControl {
public:
    void start() override {}
    void stop() override {}
    void apply_preset(const TempoPreset&) override {}
    void inject_prior(double) override {}
    void clear_tap_prior() override {}
    void set_div2_gate(double) override {}
    void set_mul2_gate(double) override {}
    // Both gates report the default preset's values, whatever the setters above were given.
    double div2_gate() const override { return DEFAULT_TEMPO_PRESET.div2_gate; }
    double mul2_gate() const override { return DEFAULT_TEMPO_PRESET.mul2_gate; }
    EngineStatus status() const override { return {}; }
};

// Arrival instants of every /beat datagram.
class Receiver {
public:
    // Binds to a port the system chooses. The thread starts last, when the socket is bound and the
    // other members are initialised, because run() uses them at once.
    Receiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Receiver() {
        // Flag, join, close, in this order: the thread may still be polling the socket until it
        // has been joined.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, so the caller can go through it while further beats
    // arrive.
    std::vector<double> beats() {
        std::lock_guard l(mu_);
        return beats_;
    }

private:
    void run() {
        char buf[512];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout lets the loop look at the stop flag at least about every 50 ms without
            // traffic.
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            // Taken straight after the receive, before the comparison and the lock, so that
            // waiting for the lock does not show up as jitter.
            const double t = std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
            // OSC pads strings with zero bytes to a multiple of four, so "/beat" takes eight
            // bytes. Comparing all eight rejects longer addresses that merely begin the same way.
            if (n >= 8 && std::memcmp(buf, "/beat\0\0\0", 8) == 0) {
                std::lock_guard l(mu_);
                beats_.push_back(t);
            }
        }
    }
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<double> beats_;
};

// Waits inside a Qt event loop, so the application's timers and the load timer keep running on
// this thread meanwhile. A plain sleep would stop them.
void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Takes the nearest value of a sorted copy: for 10 values and q = 0.9 the position 8.1 + 0.5 is
// cut to index 8. Without values the result is 0.
double at(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    // The defaults keep the UI thread busy for about 16 of every 23 ms, roughly 70 % of the time.
    int seconds = 30, load_ms = 16, every_ms = 23;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::max(2, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--load-ms"))
            load_ms = std::max(0, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--every-ms"))
            every_ms = std::max(1, std::atoi(argv[i + 1]));
    }
    QApplication qapp(argc, argv);
    // Created before the configuration is written, because the target needs its port.
    Receiver rx;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ritmora-osc-jitter";
    std::filesystem::create_directories(dir);
    const std::filesystem::path config_file = dir / "ritmora.json";
    Config cfg;
    cfg.web_enabled = false;
    Json target = default_osc_target();
    target["port"] = rx.port();
    cfg.targets = Json::array({target});
    if (!save_config(cfg, config_file)) return 1;

    EngineCallbacks cb;
    AppDeps deps;
    deps.config_file = config_file;
    // Moves the application's callbacks into cb, which main then calls as the engine would. cb is
    // captured by reference and so has to stay alive as long as this factory can be called.
    deps.backends.make_engine = [&cb](EngineParams, EngineCallbacks c) -> std::unique_ptr<EngineControl> {
        cb = std::move(c);
        return std::make_unique<StandInEngine>();
    };
    deps.show_dialog = [](DialogKind, const QString&, const QString&) {};
    deps.quit = [] {};
    auto root = std::make_unique<AppRoot>(std::move(deps));
    RitmoraApp* app = &root->app();
    app->_start();
    if (!app->running()) return 1;
    // These calls depend on the start above: cb is only filled once the application has asked for
    // its engine.
    cb.on_debug_acf(0.9, "");
    cb.on_bpm(120.0);
    // Runs the event loop for a moment, so that work queued for the UI thread can be handled
    // before the beat prediction follows.
    wait_ms(100);
    SystemClock clock;
    // The predicted beat lies 0.3 s ahead of the current clock time.
    cb.on_beat_phase(clock.now() + 0.3);

    QTimer load;
    QObject::connect(&load, &QTimer::timeout, [load_ms] {
        const auto end = Steady::now() + std::chrono::milliseconds(load_ms);
        // Spins instead of sleeping, so the UI thread can handle no other event until the time is
        // up.
        while (Steady::now() < end) {
        }
    });
    // With a load of 0 the timer stays off, which gives an unloaded run for comparison.
    if (load_ms > 0) load.start(every_ms);
    wait_ms(seconds * 1000);
    load.stop();

    const std::vector<double> t = rx.beats();
    std::vector<double> dev_ms;
    // Distance of each interval from 500 ms, early or late alike: beats 0.5032 s apart give 3.2
    // ms, and one lost beat gives about 500 ms. Fewer than two beats leave the list empty, and the
    // figures then print as 0.
    for (std::size_t i = 1; i < t.size(); ++i) dev_ms.push_back(std::fabs((t[i] - t[i - 1]) * 1000.0 - 500.0));
    std::printf("UI load %d ms every %d ms; %zu beats received in %d s\n", load_ms, every_ms, t.size(), seconds);
    std::printf("/beat interval error vs 500 ms: median %.2f ms, p90 %.2f ms, p99 %.2f ms, worst %.2f ms\n",
                at(dev_ms, 0.5), at(dev_ms, 0.9), at(dev_ms, 0.99), at(dev_ms, 1.0));
    // app points into the object root owns, so it is closed before root is released.
    app->_on_close();
    root.reset();
    return 0;
}
