// Load on the web remote: N event-stream clients for S seconds plus R commands a second.
// The server runs in a child process (a fake application behind it, with an audio thread
// appending onset entries), so its CPU time is measured apart from the clients'.
// Usage: web_bench [--clients N] [--seconds S] [--rate R]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_remote_app.h"
#include "raw_http.h"
#include "web/web_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ritmora::RemoteState;

// The run is judged against these two targets at the end of main: the slowest client must reach
// the first, the slowest command must not exceed the second.
constexpr double TARGET_EVENTS_PER_S = 45.0;
constexpr double TARGET_COMMAND_MS = 50.0;
constexpr auto WARMUP = 2s;
constexpr double ODF_FRAME_HZ = 172.0;  // 44.1 kHz in blocks of 256 frames

// Runs the server until `quit_fd` is closed; writes the port to `port_fd`.
int run_server(int port_fd, int quit_fd) {
    ritmora::test::FakeRemoteApp app;
    app.edit([](RemoteState& s) {
        s.running = true;
        s.bpm = 128.0;
        s.conf = 0.82;
        s.vu = {0.2, 0.3};
        s.metro_period_ms = 468;
        // Fills the three series to their full length up front, because the audio thread erases
        // the first entry of each before appending.
        for (std::size_t i = 0; i < ritmora::REMOTE_ODF_ENTRIES; ++i) {
            s.odf_flux.push_back(0.1 * static_cast<double>(i));
            s.odf_thr.push_back(0.05 * static_cast<double>(i));
            s.odf_ons.push_back(i % 9 == 0);
        }
    });
    std::atomic<bool> quit{false};
    std::thread audio([&] {
        auto next = Clock::now();
        int frame = 0;
        while (!quit) {
            // Each deadline is derived from the previous one, not from the current time, so a late
            // wake-up does not slow the average rate. One frame lasts 1/172 s, about 5.8 ms.
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / ODF_FRAME_HZ));
            std::this_thread::sleep_until(next);
            app.edit([&](RemoteState& s) {
                // One entry leaves and one enters each series, so all three keep the same constant
                // length.
                s.odf_flux.erase(s.odf_flux.begin());
                s.odf_thr.erase(s.odf_thr.begin());
                s.odf_ons.erase(s.odf_ons.begin());
                s.odf_flux.push_back(frame % 17);
                s.odf_thr.push_back(3.0);
                s.odf_ons.push_back(frame % 43 == 0);
                // A beat lasts 80 frames, 80/172 = 0.465 s, close to the 468 ms period set above;
                // the value cycles through 0 to 3.
                s.bar_beat = (frame / 80) % 4;
            });
            ++frame;
        }
    });
    ritmora::WebServerOptions o;
    o.bind_address = "127.0.0.1";
    o.webui_dir = "/nonexistent";
    int rc = 0;
    {
        // The inner scope destroys the server before the audio thread is told to stop, so the
        // shutdown too runs with the state still changing.
        ritmora::WebServer server(app, 0, o);
        if (server.start()) {
            const int port = server.port();
            [[maybe_unused]] auto w = ::write(port_fd, &port, sizeof(port));
            char c;
            // Blocks until end of file, which comes when the parent closes its end of the pipe or
            // dies, so the child does not outlive the bench.
            while (::read(quit_fd, &c, 1) > 0) {
            }
        } else {
            rc = 1;
        }
    }
    quit = true;
    audio.join();
    return rc;
}

// utime + stime of a process, in seconds.
double process_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so the count starts after the last ')'. Skipping two characters lands on field
    // 3; utime and stime are fields 14 and 15, in clock ticks. With 100 ticks a second, 250 + 50
    // gives 3.0 s.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Covers all threads of this process, so the stream readers and the command loop together, but not
// the forked server.
double self_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the nearest rank without interpolating. For four values and p = 0.5 the index is 0.5 * 3 +
// 0.5 = 2, the upper of the two middle ones. The vector is taken by value, so sorting leaves the
// caller's order alone.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 50;
    double seconds = 30.0;
    double rate = 10.0;
    // Options are read in pairs: an unknown name is skipped along with its value, and a last name
    // without a value is ignored. Text that is not a number reads as 0 and is raised to the
    // minimum.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clients"))
            clients = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::max(1.0, std::atof(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--rate"))
            rate = std::max(0.1, std::atof(argv[i + 1]));
    }

    // The first pipe carries the port from child to parent; the second carries nothing, its
    // closing is the signal to stop. The fork comes before any thread is started here.
    int port_pipe[2], quit_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(quit_pipe) != 0) return 2;
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::close(port_pipe[0]);
        ::close(quit_pipe[1]);
        // Ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the parent.
        std::_Exit(run_server(port_pipe[1], quit_pipe[0]));
    }
    ::close(port_pipe[1]);
    ::close(quit_pipe[0]);
    int port = 0;
    // Waits for the server to listen. If it fails to start, the child exits without writing, and
    // the read returns 0 because the parent has closed its own write end.
    if (::read(port_pipe[0], &port, sizeof(port)) != sizeof(port)) {
        std::fprintf(stderr, "web_bench: the server did not start\n");
        return 2;
    }

    std::printf("web_bench: %d stream clients, %.0f s, %.1f commands/s, server pid %d on 127.0.0.1:%d\n", clients,
                seconds, rate, static_cast<int>(child), port);
    std::fflush(stdout);

    const auto t_start = Clock::now();
    const auto t_measure = t_start + WARMUP;
    const auto t_end = t_measure + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    // Each reader writes only its own slot of these two vectors, so they need no lock; main reads
    // them after joining the threads.
    std::vector<std::size_t> counts(static_cast<std::size_t>(clients), 0);
    std::vector<double> worst_gap_ms(static_cast<std::size_t>(clients), 0.0);
    std::atomic<int> connected{0}, broken{0};
    std::vector<std::thread> readers;
    for (int c = 0; c < clients; ++c) {
        readers.emplace_back([&, c] {
            ritmora::test::EventStreamReader s;
            // A reader that cannot connect, or loses its stream, ends early. Its count is still
            // divided by the full time, which pulls the minimum rate down.
            if (!s.open(port)) {
                ++broken;
                return;
            }
            std::vector<std::string> events;
            bool first = true;
            auto last = Clock::now();
            while (Clock::now() < t_end) {
                events.clear();
                if (!s.poll(events, 100ms)) {
                    ++broken;
                    return;
                }
                const auto now = Clock::now();
                // A client counts as connected at its first event, not when the connection opens.
                if (!events.empty() && first) {
                    first = false;
                    ++connected;
                }
                if (now >= t_measure && !events.empty()) {
                    counts[static_cast<std::size_t>(c)] += events.size();
                    worst_gap_ms[static_cast<std::size_t>(c)] =
                        std::max(worst_gap_ms[static_cast<std::size_t>(c)],
                                 std::chrono::duration<double, std::milli>(now - last).count());
                }
                // Updated during the warm-up as well, so the first gap measured starts at the last
                // event before the window.
                if (!events.empty()) last = now;
            }
        });
    }

    std::this_thread::sleep_until(t_measure);
    // Both baselines are taken after the warm-up, which keeps connection set-up out of the CPU
    // figures.
    const double server_cpu0 = process_cpu_s(child);
    const double client_cpu0 = self_cpu_s();

    // Commands at a steady rate, each on a fresh connection as a phone would after a pause.
    std::vector<double> latency_ms;
    std::size_t failed_commands = 0;
    const char* targets[] = {"/api/resync", "/api/tap", "/api/mul2", "/api/div2", "/api/lock", "/api/preset/Techno"};
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = t_measure;
    // Command i is due at `t_measure` + i periods: at 10 a second for 30 s, 300 commands. After a
    // slow answer the overdue ones go out without a pause until the schedule is caught up.
    for (std::size_t i = 0; next < t_end; ++i, next += period) {
        std::this_thread::sleep_until(next);
        // Latency runs from the actual sending, not from the due time, and includes connecting.
        const auto t0 = Clock::now();
        const auto r = ritmora::test::raw_request(
            port, ritmora::test::simple_request("POST", targets[i % std::size(targets)], "Content-Length: 0\r\n"));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r.status == 200)
            latency_ms.push_back(ms);
        else
            ++failed_commands;
    }
    std::this_thread::sleep_until(t_end);
    // The real length of the window, which exceeds the requested one if the last command overran
    // it.
    const double wall = std::chrono::duration<double>(Clock::now() - t_measure).count();
    // Read while the server is still running: its /proc entry is gone once it is reaped, and its
    // shutdown should not count.
    const double server_cpu = process_cpu_s(child) - server_cpu0;
    const double client_cpu = self_cpu_s() - client_cpu0;
    for (auto& t : readers) t.join();

    ::close(quit_pipe[1]);
    int status = 0;
    ::waitpid(child, &status, 0);

    std::vector<double> rates;
    // For example, 1350 events in 30 s make 45.0 a second, just on target.
    for (auto n : counts) rates.push_back(static_cast<double>(n) / wall);
    const double min_rate = rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
    const double max_gap = worst_gap_ms.empty() ? 0 : *std::max_element(worst_gap_ms.begin(), worst_gap_ms.end());
    const double worst_ms = latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end());

    std::printf("clients streaming: %d of %d (broken %d)\n", connected.load(), clients, broken.load());
    std::printf("events/s per client: min %.2f  median %.2f  max %.2f  (worst gap between reads %.0f ms)\n", min_rate,
                percentile(rates, 0.5), rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end()), max_gap);
    std::printf("commands: %zu ok, %zu failed; latency median %.2f ms  p99 %.2f ms  worst %.2f ms\n", latency_ms.size(),
                failed_commands, percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), worst_ms);
    std::printf("server CPU: %.1f %% of one core (%.2f s in %.1f s); clients CPU: %.1f %%\n", 100.0 * server_cpu / wall,
                server_cpu, wall, 100.0 * client_cpu / wall);
    // With no successful command `worst_ms` is 0, but the failure count then rejects the run. The
    // verdict is only printed: a missed target still exits with 0.
    const bool met =
        broken == 0 && min_rate >= TARGET_EVENTS_PER_S && failed_commands == 0 && worst_ms <= TARGET_COMMAND_MS;
    std::printf("target (every client >= %.0f events/s, no command over %.0f ms): %s\n", TARGET_EVENTS_PER_S,
                TARGET_COMMAND_MS, met ? "met" : "MISSED");
    return 0;
}
