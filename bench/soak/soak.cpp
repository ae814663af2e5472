// Soak: the real application for an hour (SOAK_SECONDS) on the virtual sound card with music,
// 20 event-stream clients, a UDP target and a TCP target whose receiver goes down and up every
// 5 s, taps and preset switches every few seconds. Every 10 s it samples the program's resident
// memory, open file descriptors and threads; at the end it prints the figures and whether they
// stayed flat after the first minute. Run through run-soak.sh, which starts the X server and the
// sound card.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/portaudio_system.h"
#include "config/config.h"
#include "soak_peers.h"

// Handed on to the application, apart from HOME and TMPDIR, when main builds its environment
// below.
extern char** environ;

namespace fs = std::filesystem;
using namespace ritmora;
using namespace ritmora::soak;
using namespace std::chrono_literals;

namespace {

// Each client is a thread of this process, so none of them adds to the application's own thread
// count.
constexpr int STREAM_CLIENTS = 20;
// Length of the up phase and of the down phase alike: a full cycle takes about 10 s, so an hour
// sees about 360 drops.
constexpr double TCP_FLAP_S = 5.0;
constexpr auto SAMPLE_EVERY = 10s;
constexpr auto ACTION_EVERY = 3s;
// Samples before this age are printed but left out of the closing ranges, so start-up growth does
// not count as a leak.
constexpr double WARMUP_S = 60.0;

// One reading of the application; `t` is seconds since the loop's start. A figure whose line is
// missing from /proc stays 0.
struct Sample {
    double t = 0;
    long rss_kb = 0, fds = 0, threads = 0;
};

// Reads the figures from /proc, so the application needs no support for it. Returns nullopt when
// the status file cannot be opened, which main takes as the end of the program.
std::optional<Sample> sample(pid_t pid, double t) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    if (!st) return std::nullopt;
    Sample s;
    s.t = t;
    for (std::string line; std::getline(st, line);) {
        // The offset skips the label and atol the blanks after it: "VmRSS:   51234 kB" gives
        // 51234.
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
    std::error_code ec;
    // One entry per open descriptor. The error_code overloads matter: the process may end during
    // the walk, which then stops the count instead of throwing.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++s.fds;
    return s;
}

// The session object has to stay alive while the devices are listed. An output-only device of the
// same name is passed over by the channel test.
std::optional<int> rig_mic_index() {
    audio::PortAudioSession pa;
    if (!pa.ok()) return std::nullopt;
    for (const auto& d : audio::list_devices())
        if (d.name == "rig_mic" && d.max_input_channels > 0) return d.index;
    return std::nullopt;
}

// Escapes a preset name for the request path but keeps '/', so "Hip-Hop / R&B" becomes
// "Hip-Hop%20/%20R%26B". The loop variable is unsigned because isalnum must not get a negative
// value and %02X has to print two digits.
std::string percent(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/')
            out += static_cast<char>(c);
        else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

// Returns 2 when the run cannot be set up, 1 when the application failed it and 0 otherwise. The
// receivers come first because their ports go into the configuration, which must be on disk before
// the application starts.
int main() {
    // Text that is not a number gives 0, and then the loop below does not run at all.
    const double seconds = std::getenv("SOAK_SECONDS") ? std::atof(std::getenv("SOAK_SECONDS")) : 3600.0;
    const char* app = std::getenv("SOAK_APP") ? std::getenv("SOAK_APP") : RITMORA_APP;  // another build's program
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr, "soak: no DISPLAY (run bench/soak/run-soak.sh)\n");
        return 2;
    }
    const auto mic = rig_mic_index();
    if (!mic) {
        std::fprintf(stderr, "soak: no rig_mic input (run bench/soak/run-soak.sh)\n");
        return 2;
    }
    std::vector<fs::path> music;
    // Clips that are not there are skipped; one is enough to run.
    for (const char* clip : {"sp_garzul.flac", "lmms_house_loop01.flac", "midi_bossa110.flac", "sp_breakbeat.flac",
                             "chg_tabla90_house142.flac", "h2_diddley.flac"})
        if (fs::exists(fs::path(RITMORA_AUDIO_DIR) / clip)) music.push_back(fs::path(RITMORA_AUDIO_DIR) / clip);
    if (music.empty()) {
        std::fprintf(stderr, "soak: no music under %s\n", RITMORA_AUDIO_DIR);
        return 2;
    }

    // The application's home and configuration.
    char tmpl[] = "/tmp/ritmora-soak.XXXXXX";
    // mkdtemp writes the final name into the array, so it cannot be a string literal. The
    // directory stays after the run, with the configuration and stderr.txt in it.
    const fs::path home = ::mkdtemp(tmpl);
    const fs::path cfg_file = home / ".config" / "Ritmora" / "ritmora.json";
    fs::create_directories(cfg_file.parent_path());
    UdpReceiver udp;
    FlappingTcpReceiver tcp(TCP_FLAP_S);
    const int web_port = free_port(SOCK_STREAM);
    // Both targets start from the application's default and differ in name, port and protocol.
    Json udp_t = default_osc_target(), tcp_t = default_osc_target();
    udp_t["name"] = "udp";
    udp_t["port"] = udp.port();
    tcp_t["name"] = "tcp";
    tcp_t["port"] = tcp.port();
    tcp_t["protocol"] = "tcp";
    tcp_t["send_conf"] = true;
    Json cfg = Json::object();
    cfg["audio_device_index"] = *mic;
    cfg["audio_device_name"] = "rig_mic";
    cfg["autostart"] = true;
    cfg["web_port"] = web_port;
    cfg["targets"] = Json::array({udp_t, tcp_t});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the spawn.
    std::ofstream(cfg_file) << cfg.dump(2);

    const std::string home_env = "HOME=" + home.string(), tmp_env = "TMPDIR=" + home.string();
    std::vector<std::string> env_s = {home_env, tmp_env};
    // The inherited HOME and TMPDIR are dropped, since a second entry of the same name would leave
    // it open which one the application reads.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0) env_s.emplace_back(*e);
    std::vector<char*> envp;
    // These pointers go into the strings of env_s, which must not change or grow until the spawn
    // is done.
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string err_file = (home / "stderr.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the child's descriptor 2 goes to the file; it is read back and printed at the end.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(app), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, app, &fa, nullptr, argv, envp.data()) != 0) {
        std::fprintf(stderr, "soak: cannot start %s\n", app);
        return 2;
    }
    std::printf("soak: %s (pid %d) for %.0f s; home %s; web %d, UDP %d, TCP %d\n", app, pid, seconds, home.c_str(),
                web_port, udp.port(), tcp.port());
    std::fflush(stdout);
    std::this_thread::sleep_for(3s);  // the window and the web remote come up, autostart listens

    MusicLoop player(music);
    StreamClients clients(web_port, STREAM_CLIENTS);
    const std::vector<std::string> presets = {"Rock / Live", "Dance / House", "Auto", "Hip-Hop / R&B", "Latin"};
    long taps = 0, switches = 0, refused = 0, saves_checked = 0, saves_bad = 0;
    std::vector<Sample> samples;
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    // The first sample is due at once, the first action after 3 s.
    auto next_sample = t0, next_action = t0 + ACTION_EVERY;
    bool alive = true;
    int action = 0;
    std::printf("%8s %9s %5s %7s %8s %8s %8s %9s %6s\n", "t_s", "rss_kb", "fds", "threads", "udp_bpm", "udp_beat",
                "tcp_msgs", "sse_evts", "tcp_up");
    while (elapsed() < seconds) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_sample) {
            // Added to the due time, not to `now`: a pass held up by two seconds of taps delays
            // one sample but does not shift the later ones.
            next_sample += SAMPLE_EVERY;
            const auto s = sample(pid, elapsed());
            if (!s) {
                alive = false;
                break;
            }
            samples.push_back(*s);
            std::printf("%8.0f %9ld %5ld %7ld %8ld %8ld %8ld %9ld %6ld\n", s->t, s->rss_kb, s->fds, s->threads,
                        udp.counts.bpm.load(), udp.counts.beat.load(),
                        tcp.counts.bpm + tcp.counts.beat + tcp.counts.other, clients.events.load(),
                        tcp.connections.load());
            std::fflush(stdout);
        }
        if (now >= next_action) {
            next_action += ACTION_EVERY;
            // Even actions tap and odd ones switch presets, so each kind comes round every 6 s.
            if (action++ % 2 == 0) {
                for (int i = 0; i < 4; ++i) {
                    // http_post gives -1 when no answer came, so a lost connection counts as
                    // refused as well.
                    if (http_post(web_port, "/api/tap") != 200) ++refused;
                    ++taps;
                    // Four taps half a second apart, a little under 120 BPM once the request time
                    // is added.
                    std::this_thread::sleep_for(500ms);
                }
            } else {
                // Walks round the list: switches 0 to 4 take each name once, and switch 5 is "Rock
                // / Live" again.
                const std::string& name = presets[static_cast<std::size_t>(switches++) % presets.size()];
                if (http_post(web_port, "/api/preset/" + percent(name)) != 200) ++refused;
                std::this_thread::sleep_for(300ms);  // the switch saves the file
                std::ifstream in(cfg_file);
                std::stringstream text;
                text << in.rdbuf();
                // The last argument turns exceptions off, so a half-written or missing file yields
                // a discarded value and is counted below instead of ending the soak.
                const Json j = Json::parse(text.str(), nullptr, false);
                ++saves_checked;
                if (j.is_discarded() || !j.is_object() || !j.contains("targets")) ++saves_bad;
            }
        }
        std::this_thread::sleep_for(50ms);
        // WNOHANG returns 0 while the application runs. Once this has reaped it the pid is no
        // longer ours, so `alive` must be false to keep the signals below from being sent.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            alive = false;
            break;
        }
    }

    // -1 stands for no exit seen; it also stays when the application died during the run.
    int status = -1;
    if (alive) {
        ::kill(pid, SIGTERM);  // the close sequence
        // 200 waits of 50 ms give it about 10 s to close.
        for (int i = 0; i < 200; ++i) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                // A normal exit keeps its code, and death by a signal is negative: signal 11 gives
                // -11.
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        // Too slow to close: it is killed, and the status left at -1 makes the run fail.
        if (status == -1) ::kill(pid, SIGKILL);
    }
    // Figures after the first minute: the start, the end, and the range.
    std::vector<Sample> settled;
    for (const auto& s : samples)
        if (s.t >= WARMUP_S) settled.push_back(s);
    std::printf("\nsoak: %.0f s, application %s, exit status %d\n", elapsed(),
                alive ? "alive to the end" : "DIED during the run", status);
    // A run shorter than the warm-up has no settled samples, and front() and back() need at least
    // one.
    if (!settled.empty()) {
        // The member pointer lets one lambda serve all three figures.
        auto range = [&](long Sample::*f, const char* name, const char* unit) {
            long lo = settled.front().*f, hi = lo;
            for (const auto& s : settled) lo = std::min(lo, s.*f), hi = std::max(hi, s.*f);
            std::printf("soak: %-8s at %3.0f s %8ld %s, at the end %8ld %s, min %ld, max %ld\n", name,
                        settled.front().t, settled.front().*f, unit, settled.back().*f, unit, lo, hi);
        };
        range(&Sample::rss_kb, "RSS", "kB");
        range(&Sample::fds, "fds", "");
        range(&Sample::threads, "threads", "");
    }
    std::printf(
        "soak: received UDP /bpm %ld, /beat %ld, other %ld; TCP %ld messages over %ld connections "
        "(receiver down %ld times); %ld events on %d streams (%ld reconnects)\n",
        udp.counts.bpm.load(), udp.counts.beat.load(), udp.counts.other.load(),
        tcp.counts.bpm + tcp.counts.beat + tcp.counts.other, tcp.connections.load(), tcp.downs.load(),
        clients.events.load(), STREAM_CLIENTS, clients.reconnects.load());
    std::printf(
        "soak: %ld taps, %ld preset switches, %ld commands not acknowledged; configuration valid after "
        "%ld of %ld switches; %ld clips played\n",
        taps, switches, refused, saves_checked - saves_bad, saves_checked, player.played.load());
    std::ifstream err(err_file);
    std::stringstream et;
    et << err.rdbuf();
    if (!et.str().empty()) std::printf("soak: the application's stderr:\n%s\n", et.str().c_str());
    // Passing takes a program that lived to the end, closed with status 0 and left a valid file
    // after every switch. Memory, descriptors, threads and refused commands are printed but do not
    // change the result.
    return alive && status == 0 && saves_bad == 0 ? 0 : 1;
}
