// The running application with every panel shown, listening to a real input device: CPU used
// (percent of one core, whole process and UI thread, median of 1 s samples), the split over the
// threads by name over the whole window (/proc/self/task/*: the UI thread, the audio callback
// "ritmora-audio", the engine's threads, the OSC worker "ritmora-osc", the sound-server client's
// threads) with each one's wake-ups per second (what most of their cost follows), the peak
// resident size, and the time of one poll pass (median, 99th percentile, worst). Optionally saves
// screenshots of the main window, the mini window and the icon.
//
// With --paints, also the paint events of the measured window by widget: count per second and
// the painted area (pixels per second).
//
//   app_cpu [--device NAME] [--seconds N] [--warmup N] [--shots DIR] [--hide vu,beat,bar,algo] [--paints]
//   app_cpu --device NAME --list     (prints the device's PortAudio index)
//
// Run it under an X server with music playing into the device (bench/app_cpu/run.sh does both).
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <portaudio.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QPaintEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "app/app_root.h"
#include "app/display_parts.h"
#include "app/display_presenter.h"
#include "app/main_window.h"
#include "app/ritmora_app.h"
#include "config/config.h"
#include "icon/metronome_icon.h"
#include "platform/gui_environment.h"
#include "widgets/mini_window.h"

namespace {

using namespace ritmora;

constexpr int ICON_SHOT_PX = 256;

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Production timers; the poll pass (the only 20 ms timer) is timed.
class TimedTimers final : public Timers {
public:
    explicit TimedTimers(const Clock& clock) : inner_(clock) {}
    TimerId after_ms(int ms, Fn fn) override {
        if (ms != RitmoraApp::POLL_MS) return inner_.after_ms(ms, std::move(fn));
        return inner_.after_ms(ms, [this, fn = std::move(fn)] {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = thread_cpu_us();
            fn();
            if (!recording) return;
            passes_us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            passes_cpu_us.push_back(thread_cpu_us() - c0);
        });
    }
    TimerId at(double instant_s, Fn fn) override { return inner_.at(instant_s, std::move(fn)); }
    void cancel(TimerId id) override { inner_.cancel(id); }

    bool recording = false;
    std::vector<double> passes_us, passes_cpu_us;  // wall time; CPU time of the UI thread

private:
    QtTimers inner_;
};

// Paint events by widget (class and object name, with the parent's for unnamed ones).
class PaintCensus final : public QObject {
public:
    struct Count {
        long events = 0;
        double pixels = 0.0;
    };
    bool recording = false;
    std::map<std::string, Count> counts;
    long frames = 0;  // repaints of a window (one per update of its backing store)

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (recording && e->type() == QEvent::UpdateRequest && o->isWidgetType() &&
            static_cast<QWidget*>(o)->isWindow())
            ++frames;
        if (!recording || e->type() != QEvent::Paint || !o->isWidgetType()) return false;
        Count& c = counts[name_of(o)];
        ++c.events;
        for (const QRect& r : static_cast<QPaintEvent*>(e)->region())
            c.pixels += static_cast<double>(r.width()) * static_cast<double>(r.height());
        return false;
    }

private:
    // The class, the classes of its parents up to a named one, and the widget's size.
    static std::string name_of(const QObject* o) {
        std::string n = o->metaObject()->className();
        const auto* w = static_cast<const QWidget*>(o);
        n += " " + std::to_string(w->width()) + "x" + std::to_string(w->height());
        for (const QObject* p = o->parent(); p; p = p->parent()) {
            n += std::string(" < ") + p->metaObject()->className();
            if (!p->objectName().isEmpty()) {
                n += " \"" + p->objectName().toStdString() + "\"";
                break;
            }
        }
        return n;
    }
};

// CPU seconds of every thread of this process, by thread id, with its name.
struct ThreadCpu {
    std::string name;
    double secs = 0.0;
    long long sleeps = 0;  // voluntary context switches: each is a wait and a wake-up after it
};
std::map<long, ThreadCpu> thread_cpu() {
    std::map<long, ThreadCpu> out;
    const double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ThreadCpu t;
        // The scheduler's running time (ns) where the kernel keeps it; else whole clock ticks.
        std::ifstream sched(e.path() / "schedstat");
        double run_ns = -1.0;
        if (!(sched >> run_ns)) run_ns = -1.0;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int k = 3; k <= 15 && rest >> field; ++k) {
            if (k == 14) utime = std::stod(field);
            if (k == 15) stime = std::stod(field);
        }
        t.secs = run_ns >= 0.0 ? run_ns / 1e9 : (utime + stime) / tck;
        std::ifstream status(e.path() / "status");
        for (std::string l; std::getline(status, l);)
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0) t.sleeps = std::stoll(l.substr(l.find(':') + 1));
        std::ifstream comm(e.path() / "comm");
        std::getline(comm, t.name);
        out[std::stol(e.path().filename().string())] = t;
    }
    return out;
}

// The role of a thread, from its id and name.
std::string role_of(long tid, const std::string& name) {
    if (tid == static_cast<long>(getpid())) return "UI thread";
    if (name == "ritmora-audio") return "audio callback";
    if (name == "ritmora-osc") return "OSC worker";
    if (name == "ritmora-tempo") return "engine worker";
    if (name == "ritmora-engine") return "engine thread (device set-up)";
    if (name.find("engine") != std::string::npos || name.find("ritmora-") == 0) return "engine (" + name + ")";
    if (name == "threaded-ml" || name.find("pulse") != std::string::npos || name.find("alsa") != std::string::npos ||
        name.find("pipewire") != std::string::npos)
        return "sound-server client (" + name + ")";
    return "other (" + name + ")";
}

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

int device_index(const std::string& name) {
    int found = -1;
    if (Pa_Initialize() != paNoError) return -1;
    for (int i = 0; i < Pa_GetDeviceCount(); ++i)
        if (const PaDeviceInfo* d = Pa_GetDeviceInfo(i); d && d->maxInputChannels > 0 && name == d->name) {
            found = i;
            break;
        }
    Pa_Terminate();
    return found;
}

// Runs the main loop for `ms` (sleeping in it like the application does).
void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool grab(QWidget* w, const QString& path) {
    QScreen* s = w->screen();
    const QPixmap shot = s ? s->grabWindow(w->winId()) : w->grab();
    return !shot.isNull() && shot.save(path);
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = "rig_mic";
    int seconds = 30, warmup = 15;
    QString shots;
    std::string hide;  // panels left out, for comparisons: any of vu, beat, bar, algo
    bool paints = false;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--paints")) paints = true;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--device"))
            device = argv[i + 1];
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--warmup"))
            warmup = std::max(0, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--shots"))
            shots = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--hide"))
            hide = argv[i + 1];
    }
    const int index = device_index(device);
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--list")) {  // only print the device's index
            std::printf("%d\n", index);
            return index < 0 ? 1 : 0;
        }
    prepare_gui_environment();  // as the program does
    QApplication qapp(argc, argv);

    if (index < 0) {
        std::fprintf(stderr, "app_cpu: no input device named \"%s\"\n", device.c_str());
        return 1;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ritmora-app-cpu";
    std::filesystem::create_directories(dir);
    const std::filesystem::path config_file = dir / "ritmora.json";
    Config cfg;
    cfg.audio_device_index = index;
    cfg.audio_device_name = device;
    cfg.web_enabled = false;
    cfg.autostart = false;
    cfg.show_vu_meter = hide.find("vu") == std::string::npos;
    cfg.show_beat_indicator = hide.find("beat") == std::string::npos;
    cfg.show_metronome = hide.find("bar") == std::string::npos;
    cfg.show_algo_monitor = hide.find("algo") == std::string::npos;
    cfg.targets = Json::array(
        {Json{{"name", "Lighting desk"}, {"ip", "127.0.0.1"}, {"port", 9000}, {"protocol", "udp"}, {"enabled", true}}});
    if (!save_config(cfg, config_file)) {
        std::fprintf(stderr, "app_cpu: cannot write %s\n", config_file.string().c_str());
        return 1;
    }

    SystemClock clock;
    TimedTimers timers(clock);
    AppDeps deps;
    deps.config_file = config_file;
    deps.clock = &clock;
    deps.timers = &timers;
    deps.quit = [] {};
    auto root = std::make_unique<AppRoot>(std::move(deps));
    RitmoraApp* app = &root->app();
    root->window().show();
    wait_ms(300);
    app->_start();
    if (!app->running()) {
        std::fprintf(stderr, "app_cpu: the session did not start\n");
        return 1;
    }
    std::printf("listening on \"%s\" (index %d) for %d s warm-up, then %d s measured\n", device.c_str(), index, warmup,
                seconds);
    std::fflush(stdout);
    wait_ms(warmup * 1000);

    PaintCensus census;
    if (paints) qapp.installEventFilter(&census);
    census.recording = true;
    timers.recording = true;
    const auto threads_before = thread_cpu();
    const auto window_start = std::chrono::steady_clock::now();
    std::vector<double> proc_pct, ui_pct;
    for (int s = 0; s < seconds; ++s) {
        const double p0 = cpu_seconds(RUSAGE_SELF), u0 = cpu_seconds(RUSAGE_THREAD);
        const auto t0 = std::chrono::steady_clock::now();
        wait_ms(1000);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        proc_pct.push_back(100.0 * (cpu_seconds(RUSAGE_SELF) - p0) / wall);
        ui_pct.push_back(100.0 * (cpu_seconds(RUSAGE_THREAD) - u0) / wall);
    }
    timers.recording = false;
    census.recording = false;
    const double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
    std::map<std::string, std::pair<double, double>> by_role;  // percent of one core, wake-ups per second
    for (const auto& [tid, t] : thread_cpu()) {
        auto it = threads_before.find(tid);
        const double before = it == threads_before.end() ? 0.0 : it->second.secs;
        auto& [pct, wakes] = by_role[role_of(tid, t.name)];
        pct += 100.0 * (t.secs - before) / window_s;
        wakes += static_cast<double>(t.sleeps - (it == threads_before.end() ? 0 : it->second.sleeps)) / window_s;
    }

    const auto& p = timers.passes_us;
    std::printf("readout %s BPM, %zu input channels\n", root->window().ui()._lbl_bpm->text().toUtf8().constData(),
                app->current_levels().size());
    std::printf("cpu, whole process: median %.2f %% of one core (min %.2f, max %.2f)\n", percentile(proc_pct, 0.5),
                percentile(proc_pct, 0.0), percentile(proc_pct, 1.0));
    std::printf("cpu, UI thread:     median %.2f %% of one core (min %.2f, max %.2f)\n", percentile(ui_pct, 0.5),
                percentile(ui_pct, 0.0), percentile(ui_pct, 1.0));
    std::printf("cpu by thread over %.0f s (percent of one core; wake-ups per second):\n", window_s);
    for (const auto& [role, v] : by_role) std::printf("  %-40s %6.2f %%  %6.0f /s\n", role.c_str(), v.first, v.second);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident size: %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    const auto& pc = timers.passes_cpu_us;
    std::printf("poll pass, wall: %zu passes, median %.3f ms, p99 %.3f ms, worst %.3f ms\n", p.size(),
                percentile(p, 0.5) / 1000.0, percentile(p, 0.99) / 1000.0, percentile(p, 1.0) / 1000.0);
    std::printf("poll pass, CPU:  median %.3f ms, p99 %.3f ms, worst %.3f ms\n", percentile(pc, 0.5) / 1000.0,
                percentile(pc, 0.99) / 1000.0, percentile(pc, 1.0) / 1000.0);
    std::vector<std::size_t> slow;
    for (std::size_t i = 0; i < pc.size(); ++i)
        if (pc[i] > 1000.0) slow.push_back(i);
    std::printf("passes over 1 ms of CPU: %zu", slow.size());
    for (std::size_t k = 0; k < slow.size() && k < 8; ++k)
        std::printf("%s#%zu %.2f ms", k ? ", " : " (", slow[k], pc[slow[k]] / 1000.0);
    std::printf("%s\n", slow.empty() ? "" : ")");

    if (paints) {
        std::vector<std::pair<std::string, PaintCensus::Count>> rows(census.counts.begin(), census.counts.end());
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.second.pixels > b.second.pixels; });
        std::printf("window repaints: %.1f per second\n", static_cast<double>(census.frames) / window_s);
        std::printf("paint events by widget (per second: events, kilopixels):\n");
        for (const auto& [name, c] : rows)
            std::printf("  %7.1f %9.1f  %s\n", static_cast<double>(c.events) / window_s, c.pixels / 1000.0 / window_s,
                        name.c_str());
    }
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        grab(&root->window(), shots + QStringLiteral("/main_running.png"));
        root->presenter()._open_mini();
        MiniWindow* mini = root->presenter().displays().mini.data();
        if (mini) {
            wait_ms(1500);
            grab(mini, shots + QStringLiteral("/mini_window.png"));
            mini->resize(420, 180);
            wait_ms(1500);
            grab(mini, shots + QStringLiteral("/mini_window_wide.png"));
        }
        icon::make(ICON_SHOT_PX).save(shots + QStringLiteral("/icon_256.png"));
        std::printf("screenshots in %s\n", shots.toUtf8().constData());
    }
    app->_on_close();
    root.reset();
    return 0;
}
