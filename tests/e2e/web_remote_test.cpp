// The web remote of the real application: the program under the test display with its own HOME,
// driven over HTTP on 127.0.0.1 the way a phone on the network drives it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e_support.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double TAP_TOLERANCE = 0.03;  // relative, four taps over HTTP
constexpr auto CLOSE_LIMIT = 8s;        // the web remote waits for its open requests a few seconds at most

// The application in a test is a local of the test body, so it is destroyed before these members:
// home_ outlives the process that writes into it, and x_ stays connected while the window is being
// closed.
class WebRemoteE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty reason means the test can run. The tests dereference x_ without checking it, so
        // an empty reason must also mean that this call has filled x_. On a skip the test body
        // does not run and display_ stays empty.
        if (const std::string why = app_unavailable(x_); !why.empty()) GTEST_SKIP() << why;
        display_ = test_display();
    }

    // Settings shared by the tests. The audio keys are added just when the rig is ready, because
    // rig_info().mic is dereferenced here; without a rig the tests must not need a sound device.
    Json base_config(int port) const {
        Json c = Json::object();
        c["web_port"] = port;
        c["targets"] = Json::array();
        if (rig_info().ready) {
            c["audio_device_index"] = *rig_info().mic;
            c["audio_device_name"] = "rig_mic";
        }
        return c;
    }

    TempDir home_;
    std::string display_;
    std::unique_ptr<X11Client> x_;
};

// Capture streams that clients hold open on the sound card (the rig's own remap is no client).
int capture_streams() {
    // The timeout keeps a hanging sound server from blocking the test for more than 5 s. awk drops
    // the rows whose third column is "-", which have no client.
    FILE* p = ::popen("timeout 5 pactl list short source-outputs 2>/dev/null | awk '$3 != \"-\"'", "r");
    if (!p) return -1;
    int lines = 0;
    // One fgets call counts as one row, which holds while a row fits in 511 characters.
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p)) ++lines;
    // The exit status is that of awk, the last command in the pipe. The value -1 equals neither 0
    // nor 1, the counts the test waits for.
    return ::pclose(p) == 0 ? lines : -1;
}

// One launch serves all the steps, and their order matters: the fresh snapshot must come before
// the taps set a tempo, and closing with a stream open has to be last.
TEST_F(WebRemoteE2e, SnapshotStreamTapPresetStartAndStop) {
    const int port = free_port(SOCK_STREAM);
    ASSERT_GT(port, 0);
    LaunchedApp app(home_.path(), display_, base_config(port));
    ASSERT_TRUE(app.wait_for_window(*x_)) << app.process().stderr_text();
    app.http().set_url_encode(false);  // the preset path goes out exactly as written

    // Stopped: the snapshot of a fresh launch.
    std::optional<Json> st;
    // The window can be up before the web port answers, so the first snapshot is polled for. The
    // lambda leaves it in st for the checks below.
    ASSERT_TRUE(wait_until([&] { return (st = app.get_state()).has_value(); }, 5s)) << app.process().stderr_text();
    EXPECT_EQ((*st)["running"], false);
    EXPECT_TRUE((*st)["bpm"].is_null());
    EXPECT_EQ((*st)["vu"], Json::array());
    for (const char* k : {"odf_flux", "odf_thr", "odf_ons"}) EXPECT_EQ((*st)[k], Json::array()) << k;
    EXPECT_EQ((*st)["metro_period"], 0);
    EXPECT_EQ((*st)["next_tick_in"], -1);
    EXPECT_EQ((*st)["bar_beat"], -1);
    EXPECT_EQ((*st)["preset"], "Auto");
    EXPECT_EQ((*st)["presets"].size(), 7u);

    // The event stream: its headers, and about 50 snapshots a second.
    {
        httplib::Headers seen;
        std::string tail;
        int events = 0;
        const auto t0 = std::chrono::steady_clock::now();
        constexpr auto WINDOW = 3s;
        // The content receiver ends this request by returning false. httplib reports that as a
        // cancelled request without a response, so res is not checked and the results are what the
        // two lambdas collected.
        auto res = app.http().Get(
            "/api/stream",
            [&](const httplib::Response& r) {
                seen = r.headers;
                return true;
            },
            [&](const char* data, std::size_t n) {
                tail.append(data, n);
                // Chunks need not end where events do. From "data: {A}\n\ndata: {" one event is
                // counted and "data: {" stays in tail until the next chunk completes it.
                for (std::size_t at; (at = tail.find("\n\n")) != std::string::npos; tail.erase(0, at + 2)) {
                    if (tail.rfind("data: {", 0) == 0) ++events;
                }
                // The time is looked at when a chunk arrives, so the stream runs slightly past 3
                // s. The rate is therefore taken from the measured time and not from WINDOW.
                return std::chrono::steady_clock::now() - t0 < WINDOW;
            });
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double rate = events / secs;
        std::printf("[ stream   ] %d events in %.2f s: %.1f per second\n", events, secs, rate);
        // At 50 per second, 3 s bring about 150 events; the limits allow about 126 to 165.
        EXPECT_GE(rate, 42.0);
        EXPECT_LE(rate, 55.0);
        // A missing header gives an empty string, so the comparison fails with a message instead
        // of dereferencing end().
        auto header = [&](const char* k) {
            auto it = seen.find(k);
            return it == seen.end() ? std::string() : it->second;
        };
        EXPECT_EQ(header("Content-Type"), "text/event-stream");
        EXPECT_EQ(header("X-Accel-Buffering"), "no");
        EXPECT_EQ(header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(header("Cache-Control"), "no-store");
    }

    // Four taps 0.5 s apart: 120 BPM from their arrival instants, also while stopped.
    {
        // The instants are counted from t0, so the time a POST takes does not add to the next gap.
        // Four taps make three gaps of 0.5 s, and 60 / 0.5 = 120.
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_until(t0 + i * 500ms);
            ASSERT_TRUE(app.post("/api/tap"));
        }
        // An acknowledged tap need not show in the snapshot yet, hence the polling.
        ASSERT_TRUE(wait_until(
            [&] {
                st = app.get_state();
                return st && (*st)["bpm"].is_number();
            },
            3s));
        // Arrival instants on a busy machine scatter by some ms; the exact arithmetic is the web tests'.
        EXPECT_NEAR((*st)["bpm"].get<double>(), 120.0, 120.0 * TAP_TOLERANCE);
        // One beat at 120 BPM lasts 60000 / 120 = 500 ms; the tolerance allows 485 to 515.
        EXPECT_NEAR((*st)["metro_period"].get<int>(), 500, 500 * TAP_TOLERANCE);
    }

    // A preset whose name holds "/", saved in the configuration file.
    {
        // The "/" is sent unescaped, so the name spans two path segments and the server has to
        // take all that follows "/api/preset/" as one name.
        ASSERT_TRUE(app.post("/api/preset/Rock%20/%20Live"));
        Json saved;
        EXPECT_TRUE(wait_until(
            [&] {
                // A poll can catch the file before it is complete; text that does not parse counts
                // as "not yet".
                try {
                    saved = Json::parse(read_text(app.config_file()));
                } catch (const std::exception&) {
                    return false;
                }
                return saved.value("preset", "") == "Rock / Live";
            },
            3s))
            << saved.dump();
        // Saving the name alone is not enough: the active limits must be those stored under the
        // preset.
        EXPECT_EQ(saved["min_bpm"], saved["presets"]["Rock / Live"]["min_bpm"]);
        EXPECT_EQ(saved["max_bpm"], saved["presets"]["Rock / Live"]["max_bpm"]);
        st = app.get_state();
        ASSERT_TRUE(st);
        EXPECT_EQ((*st)["preset"], "Rock / Live");
        EXPECT_EQ((*st)["min_bpm"], saved["min_bpm"]);
        // An unknown preset is acknowledged and changes nothing.
        EXPECT_TRUE(app.post("/api/preset/No%20Such%20Preset"));
        // The reply does not tell an unknown preset from a known one, so a wrong change gets time
        // to appear before the check.
        std::this_thread::sleep_for(200ms);
        // Without a snapshot this compares a null value, which fails the check and does not throw.
        EXPECT_EQ(app.get_state().value_or(Json())["preset"], "Rock / Live");
    }

    // Start twice in quick succession: one session, one capture stream on the sound card.
    if (rig_info().ready) {
        ASSERT_TRUE(app.post("/api/start"));
        // Sent before waiting for "running", so the second request can arrive while the first is
        // still starting the session.
        ASSERT_TRUE(app.post("/api/start"));
        ASSERT_TRUE(wait_until(
            [&] {
                st = app.get_state();
                return st && (*st)["running"] == true;
            },
            5s))
            << app.process().stderr_text();
        EXPECT_TRUE(wait_until([&] { return capture_streams() == 1; }, 5s)) << capture_streams() << " capture streams";
        // A second stream could open late, so the count must still be 1 after another second.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(capture_streams(), 1);
        st = app.get_state();
        ASSERT_TRUE(st);
        EXPECT_EQ((*st)["running"], true) << "the session must still run (no audio error)";
        EXPECT_FALSE((*st)["vu"].empty()) << "a running session reports its input levels";

        ASSERT_TRUE(app.post("/api/stop"));
        ASSERT_TRUE(wait_until(
            [&] {
                st = app.get_state();
                return st && (*st)["running"] == false;
            },
            5s));
        // The taps had set a tempo before the start; stopping has to leave none behind.
        EXPECT_TRUE((*st)["bpm"].is_null());
        EXPECT_EQ((*st)["vu"], Json::array());
        EXPECT_EQ((*st)["metro_period"], 0);
        // The sound card may list the stream for a moment after the snapshot says stopped.
        EXPECT_TRUE(wait_until([&] { return capture_streams() == 0; }, 3s));
    } else {
        std::printf("[ skipped  ] start and stop: %s\n", rig_info().why_not.c_str());
    }

    // A phone still streaming does not hold the application open.
    std::atomic<bool> streaming{false};
    // The receiver keeps returning true, so the client does not end the stream itself. Its read
    // timeout of 10 s is longer than CLOSE_LIMIT, so it does not give up first and hide a hanging
    // shutdown.
    std::thread phone([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        c.Get("/api/stream", [&](const char*, std::size_t) {
            streaming = true;
            return true;
        });
    });
    // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
    // which terminates the test program.
    EXPECT_TRUE(wait_until([&] { return streaming.load(); }, 3s));
    const auto close_t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(app.close(*x_, CLOSE_LIMIT), std::optional<int>(0));
    const double close_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - close_t0).count();
    // The request returns once the application has dropped the connection, so the join has to
    // follow the close.
    phone.join();
    std::printf("[ close    ] %.2f s with a stream client connected\n", close_s);
    EXPECT_EQ(app.process().stderr_text().find("web remote"), std::string::npos) << app.process().stderr_text();
}

// A page elsewhere on the network gets no say unless the configuration lists its origin.
TEST_F(WebRemoteE2e, CommandsFromOtherOriginsAreRefusedUnlessListed) {
    const int port = free_port(SOCK_STREAM);
    Json cfg = base_config(port);
    cfg["web_allowed_origins"] = Json::array({"http://dash.example:8080"});
    LaunchedApp app(home_.path(), display_, cfg);
    ASSERT_TRUE(app.wait_for_window(*x_)) << app.process().stderr_text();
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(5);
    // Without a snapshot the result is -1, which matches none of the factors expected below.
    auto factor = [&] {
        auto s = app.get_state();
        return s ? (*s)["factor"].get<double>() : -1.0;
    };
    ASSERT_TRUE(wait_until([&] { return factor() == 1.0; }, 10s));
    auto refused = cli.Post("/api/mul2", {{"Origin", "http://evil.example"}}, "", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    std::this_thread::sleep_for(200ms);  // ten poll ticks: a command that got through would show
    // Had the refused command run, the factor would be 2.
    EXPECT_EQ(factor(), 1.0);
    // The origin matches the configured entry in scheme, host and port; the factor goes from 1 to
    // 2.
    auto listed = cli.Post("/api/mul2", {{"Origin", "http://dash.example:8080"}}, "", "text/plain");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_TRUE(wait_until([&] { return factor() == 2.0; }, 5s));
    // The remote's own page is accepted although its origin is not in the list; this brings the
    // factor from 2 back to 1.
    auto own = cli.Post("/api/div2", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, "", "text/plain");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    EXPECT_TRUE(wait_until([&] { return factor() == 1.0; }, 5s));
    EXPECT_EQ(app.close(*x_), std::optional<int>(0));
}

// The test occupies the port itself before the launch. The application must report that once and
// otherwise run and close as usual.
TEST_F(WebRemoteE2e, PortInUseLeavesTheRemoteOffAndTheWindowRuns) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one and getsockname() tells which.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    LaunchedApp app(home_.path(), display_, base_config(port));
    ASSERT_TRUE(app.wait_for_window(*x_)) << app.process().stderr_text();
    // Gives a failed start of the remote time to take the application down, if it would.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app.process().running());
    EXPECT_EQ(app.close(*x_), std::optional<int>(0));
    ::close(s);

    int lines = 0;
    // Read after the application has closed, so that messages from its shutdown are included.
    std::string text = app.process().stderr_text(), line;
    // Goes through the text line by line, also when the last line has no newline: "a\nb" gives
    // "a", then "b", and at becomes 3, the size, which ends the loop.
    for (std::size_t at = 0; at < text.size();) {
        const auto nl = text.find('\n', at);
        line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.find("web remote off") != std::string::npos) {
            ++lines;
            EXPECT_NE(line.find(std::to_string(port)), std::string::npos) << line;
        }
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    // Exactly one report: silence would hide the problem, and repeated lines would point to
    // repeated attempts.
    EXPECT_EQ(lines, 1) << text;
}

}  // namespace
}  // namespace ritmora::test
