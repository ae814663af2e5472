// The application leading a Link session: music played into the virtual sound card, a second
// Link peer beside the application in a private network, and the /beat messages at a real OSC
// receiver compared with the beats the peer sees in the session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "net_isolation.h"
#include "test_support.h"

// Passed to posix_spawn, so the peer runs with the test's own environment.
extern char** environ;

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef RITMORA_LINK_PEER

constexpr double CLIP_BPM = 120.0;
// A share of the tempo: 0.005 × 120 allows 0.6 BPM, so 119.4 to 120.6 passes.
constexpr double TEMPO_TOLERANCE = 0.005;
constexpr double BEAT_LIMIT_S = 0.010;
constexpr double SETTLE_S = 4.0;  // after the first /bpm

// One "beat" line printed by the peer. `at` is compared directly with OSC arrival times, so both
// must be on the wall clock; phase is the position in a bar of 4 beats.
struct PeerBeat {
    long beat = 0;
    double phase = 0, at = 0;
};

// The test peer as a child process; its lines are read on a thread of their own.
class LinkPeer {
public:
    LinkPeer() {
        int out[2], in[2];
        // On failure the object stays unstarted: pid_ and stdin_ keep -1 and there is no thread,
        // which the destructor checks for.
        if (pipe(out) != 0 || pipe(in) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // If the child kept the write end of its own input, closing stdin_ in the parent would
        // never reach it as end of file.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        char* argv[] = {const_cast<char*>(RITMORA_LINK_PEER), const_cast<char*>("4"), const_cast<char*>("120"),
                        nullptr};
        if (posix_spawn(&pid_, RITMORA_LINK_PEER, &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end must go, or read() would never report end of file and
        // the join in the destructor would hang.
        close(out[1]);
        close(in[0]);
        stdin_ = in[1];
        // The descriptor is captured by value and belongs to the thread from here on; read_lines()
        // closes it.
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
    ~LinkPeer() {
        if (stdin_ >= 0) close(stdin_);  // the peer leaves when its input closes
        if (pid_ > 0) {
            // waitpid returns 0 while the peer still runs, so it gets up to 100 × 20 ms = 2 s to
            // leave by itself.
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
        }
        // Joined last, because the reader ends only when the peer's output closes, which happens
        // when the peer is gone.
        if (reader_.joinable()) reader_.join();
    }
    bool started() const { return pid_ > 0; }
    std::size_t peers() const {
        std::lock_guard l(mu_);
        return peers_;
    }
    double tempo() const {
        std::lock_guard l(mu_);
        return tempo_;
    }
    std::vector<PeerBeat> beats() const {
        std::lock_guard l(mu_);
        return beats_;
    }

private:
    void read_lines(int fd) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            // A read may end in the middle of a line. Complete lines are parsed and removed, and a
            // rest such as "peers 1 tem" waits in buf for the next chunk.
            for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
                parse(buf.substr(0, nl));
        }
        close(fd);
    }
    void parse(const std::string& line) {
        std::lock_guard l(mu_);
        std::size_t peers = 0;
        double tempo = 0;
        PeerBeat b;
        // sscanf returns the number of values converted, so a line counts only when all of them
        // were read. Parsing into locals keeps a half-matching line from changing the shared
        // fields; other lines are ignored.
        if (std::sscanf(line.c_str(), "peers %zu tempo %lf", &peers, &tempo) == 2) {
            peers_ = peers;
            tempo_ = tempo;
        } else if (std::sscanf(line.c_str(), "beat %ld phase %lf at %lf", &b.beat, &b.phase, &b.at) == 3) {
            beats_.push_back(b);
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::size_t peers_ = 0;
    double tempo_ = 0;
    std::vector<PeerBeat> beats_;
};

// Returns null for an empty list, and the earlier entry when two are equally near. The pointer
// refers into the caller's vector, which must outlive it unchanged.
const PeerBeat* nearest(const std::vector<PeerBeat>& beats, double at) {
    const PeerBeat* best = nullptr;
    for (const auto& b : beats)
        if (!best || std::fabs(b.at - at) < std::fabs(best->at - at)) best = &b;
    return best;
}

TEST(LinkEndToEnd, APeerFollowsTheMusicsTempoBeatsAndResync) {
    const std::string display = test_display();
    X11Client x(display);
    if (const std::string why = rig_app_unavailable(display, x); !why.empty()) GTEST_SKIP() << why;
    const fs::path clip = audio_dir() / "sp_garzul.flac";
    if (audio_dir().empty() || !fs::exists(clip)) GTEST_SKIP() << "sp_garzul.flac not found next to the project";
    // Link announces itself on every interface: the application and the peer get a network of their own.
    std::string why;
    // Done before the receiver, the peer and the application exist, so that all of them are
    // created inside the private network.
    if (!isolate_network(&why)) {
        // In CI a missing private network is a failure, so the test cannot drop out there
        // unnoticed; elsewhere it is skipped.
        if (std::getenv("CI")) FAIL() << why;
        GTEST_SKIP() << why;
    }

    OscLog rx;
    ASSERT_TRUE(rx.ok());
    Json config = rig_app_config(rx.port());
    config["link_enabled"] = true;
    // Four beats to the bar, which the phase check at the end depends on.
    config["link_quantum"] = 4;

    // Declared before the application, so on an early exit the application ends first and the peer
    // after it.
    LinkPeer peer;
    ASSERT_TRUE(peer.started());
    TempDir home;
    LaunchedApp app(home.path(), display, config);
    ASSERT_TRUE(app.wait_listening(x, &why)) << why;
    EXPECT_TRUE(wait_until([&] { return peer.peers() == 1; }, 5s)) << "the peer never saw the application";
    EXPECT_TRUE(wait_until(
        [&] {
            auto st = app.get_state();
            return st && (*st)["link_peers"] == 1;
        },
        3s))
        << "the state does not show the peer";

    // Started only after both sides had their chance to see each other, so discovery does not use
    // up the clip.
    RigPlayer player(clip);
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& e : rx.events())
                if (e.path == "/bpm") return true;
            return false;
        },
        20s))
        << "no /bpm while the clip played";
    double first_bpm_at = 0;
    for (const auto& e : rx.events())
        if (e.path == "/bpm") {
            // The time is copied out because events() returns a temporary. Messages are stored in
            // order of arrival, so the first match is the earliest.
            first_bpm_at = e.at;
            break;
        }
    // 4 s × 1000 + 6000 = 10 s: the settling time, then 6 s of measured beats. At 120 BPM that is
    // about 12 beats, above the 8 required below.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(SETTLE_S * 1000) + 6000));

    // Resync: the bar starts again at once, for the peer too.
    const double resync_at = wall_now();
    ASSERT_TRUE(app.post("/api/resync"));
    std::this_thread::sleep_for(2500ms);
    // Read while the application is still in the session, before it is closed below.
    const double session_tempo = peer.tempo();
    player.wait(20s);
    EXPECT_EQ(app.close(x), std::optional<int>(0));

    // Copied once the application has been closed. The pointers set in the loop refer into this
    // vector, so it must not change afterwards.
    const auto events = rx.events();
    const auto peer_beats = peer.beats();
    std::vector<double> errors;
    const OscEvent* bar_after_resync = nullptr;
    const OscEvent* beat_after_resync = nullptr;
    for (const auto& e : events) {
        if (e.path == "/beat/bar" && e.at >= resync_at && !bar_after_resync) bar_after_resync = &e;
        if (e.path == "/beat" && e.at >= resync_at && !beat_after_resync) beat_after_resync = &e;
        // Comes after the two resync checks, because it skips everything but /beat and would hide
        // the /beat/bar message from them.
        if (e.path != "/beat" || e.at < first_bpm_at + SETTLE_S) continue;
        if (const PeerBeat* b = nearest(peer_beats, e.at)) errors.push_back(e.at - b->at);
    }
    ASSERT_GE(errors.size(), 8u) << "too few beats";
    std::vector<double> abs_err;
    for (double v : errors) abs_err.push_back(std::fabs(v));
    std::sort(abs_err.begin(), abs_err.end());
    // The index is valid thanks to the size check above; with 12 errors it takes index 6, the
    // seventh smallest.
    const double median = abs_err[abs_err.size() / 2];
    std::printf(
        "[ link     ] session tempo %.3f BPM; /beat minus the peer's beat over %zu beats: median |%.1f| ms, "
        "worst %.1f ms\n",
        session_tempo, abs_err.size(), median * 1000, abs_err.back() * 1000);
    EXPECT_NEAR(session_tempo, CLIP_BPM, CLIP_BPM * TEMPO_TOLERANCE);
    // The limit applies to the median, so a few late messages do not fail the test; the worst one
    // is only printed.
    EXPECT_LE(median, BEAT_LIMIT_S);

    ASSERT_NE(bar_after_resync, nullptr);
    EXPECT_EQ(bar_after_resync->i, 1);
    ASSERT_NE(beat_after_resync, nullptr);
    const PeerBeat* b = nearest(peer_beats, beat_after_resync->at);
    ASSERT_NE(b, nullptr);
    EXPECT_LT(std::fabs(b->at - beat_after_resync->at), BEAT_LIMIT_S);
    // Phase runs from 0 to 4, so a bar start may show up just below 4: a phase of 3.9996 gives
    // min(3.9996, 0.0004) = 0.0004 and passes.
    EXPECT_LT(std::min(b->phase, 4.0 - b->phase), 1e-3) << "the peer's bar does not start at the resync";  // wraps at 4
}

#endif  // RITMORA_LINK_PEER

}  // namespace
}  // namespace ritmora::test
