// The HTTP routes of the web remote, through real sockets on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "web_fixture.h"

namespace ritmora::test {
namespace {

using namespace std::chrono_literals;

// The values are compared whole, so an extra method or a second cache directive fails as well.
// `what` names the request in the failure text, which matters because callers run this in a loop.
void expect_common_headers(const RawResponse& r, const std::string& what) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << what;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
}

// Runs through answers of quite different origin: a page, the API, unknown paths, wrong methods,
// and requests turned down while they are still being read. A header set only in the route
// handlers would be absent from the last group.
TEST_F(WebServerTest, EveryAnswerCarriesTheCorsAndCacheHeaders) {
    ASSERT_TRUE(start_server());
    struct Case {
        std::string request;
        int status;
    };
    // A known path asked for with the wrong one of GET and POST gives 405, while PUT gives 404
    // even on a known path. The 413 case merely announces 100000 bytes and appends no body, so the
    // refusal has to rest on the declared length.
    const std::vector<Case> cases = {
        {simple_request("GET", "/"), 200},
        {simple_request("GET", "/api/state"), 200},
        {simple_request("GET", "/no-such-file"), 404},
        {simple_request("POST", "/api/lock", "Content-Length: 0\r\n"), 200},
        {simple_request("OPTIONS", "/api/lock"), 200},
        {simple_request("GET", "/api/tap"), 405},
        {simple_request("POST", "/api/state", "Content-Length: 0\r\n"), 405},
        {simple_request("POST", "/nothing-here", "Content-Length: 0\r\n"), 404},
        {simple_request("PUT", "/api/lock", "Content-Length: 0\r\n"), 404},
        {"GARBAGE\r\n\r\n", 400},
        {simple_request("POST", "/api/tap", "Content-Length: 100000\r\n"), 413},
    };
    for (const auto& c : cases) {
        const RawResponse r = raw_request(port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        expect_common_headers(r, c.request);
    }
}

TEST_F(WebServerTest, ServesThePageFolder) {
    ASSERT_TRUE(start_server());
    struct Case {
        std::string target, body, type;
    };
    // The three odd spellings of `/sub/page.txt` (dot segment, doubled slash, encoded letter) and
    // the one with a query must all reach the same file.
    const std::vector<Case> cases = {
        {"/", "<!doctype html><title>remote</title>", "text/html"},
        {"/index.html", "<!doctype html><title>remote</title>", "text/html"},
        {"/app.js", "console.log(1);", "text/javascript"},
        {"/style.css", "body{}", "text/css"},
        {"/sub/page.txt", "nested", "text/plain"},
        {"/sub/./page.txt", "nested", "text/plain"},
        {"/sub//page.txt", "nested", "text/plain"},
        {"/sub/page.txt?v=2", "nested", "text/plain"},
        {"/%73ub/page.txt", "nested", "text/plain"},  // percent-encoded "s"
    };
    for (const auto& c : cases) {
        const RawResponse r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        // `rfind(type, 0)` can match at position 0 alone, so this is a starts-with check:
        // "text/html; charset=utf-8" passes for "text/html".
        EXPECT_EQ(r.header("Content-Type").rfind(c.type, 0), 0u) << c.target << ": " << r.header("Content-Type");
    }
}

TEST_F(WebServerTest, NothingOutsideThePageFolderIsServed) {
    namespace fs = std::filesystem;
    // The link points at the parent of the page folder, where SetUp() put secret.txt, so
    // `/out/secret.txt` has no dot segment and looks harmless as text. It can be told apart only
    // by resolving the link.
    fs::create_directory_symlink(tmp_.path(), root_ / "out");            // a folder link leading out
    fs::create_symlink(tmp_.path() / "secret.txt", root_ / "leak.txt");  // a file link leading out
    fs::create_symlink(root_ / "app.js", root_ / "alias.js");            // a link that stays inside
    ASSERT_TRUE(start_server());

    // Groups of targets: plain dot segments, the same percent-encoded in part or in full,
    // backslashes, absolute paths, links, then folders and a missing file. `substr(1)` drops the
    // leading slash of the absolute path because the literal in front already supplies it.
    // `/sub/..` leads back to the page folder itself and is still a 404, not the index page.
    const std::vector<std::string> hostile = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt",
        "/sub/%2e%2e/%2e%2e/secret.txt",
        "/..\\secret.txt",
        "/sub\\..\\..\\secret.txt",
        "/%5c..%5csecret.txt",
        "//" + (tmp_.path() / "secret.txt").string().substr(1),
        "/%2F" + (tmp_.path() / "secret.txt").string().substr(1),
        "/out/secret.txt",
        "/leak.txt",
        "/..",
        "/sub/..",
        "/%00/secret.txt",
        "/C:/secret.txt",
        "/sub",
        "/nothing.html",
    };
    for (const auto& target : hostile) {
        const RawResponse r = get(target);
        EXPECT_EQ(r.status, 404) << target;
        // Checked besides the status, since a 404 whose body held the file would pass the line
        // above.
        EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << target;
        expect_common_headers(r, target);
    }
    // Links as such are not refused; what counts is where they lead.
    EXPECT_EQ(get("/alias.js").body, "console.log(1);");
}

TEST_F(WebServerTest, RootAnswers404WithoutIndexHtml) {
    // Removed before the start, so the server never sees an index page. The request for app.js
    // below shows that the rest of the folder is still served.
    std::filesystem::remove(root_ / "index.html");
    ASSERT_TRUE(start_server());
    EXPECT_EQ(get("/").status, 404);
    EXPECT_EQ(get("/app.js").status, 200);
}

TEST_F(WebServerTest, StateIsTheSnapshotAsJson) {
    const double now = 1'700'000'000.0;
    // Has to be set before start_server(), which copies the clock into the server's options.
    clock_ = [now] { return now; };  // by value: request threads may still read it as the test ends
    app_.edit([&](RemoteState& s) {
        s.running = true;
        s.bpm = 127.996;
        s.conf = 0.87654;
        s.metro_period_ms = 468;
        // 0.2 s ahead of the fixed clock, which comes out as 200 in `next_tick_in`: the snapshot
        // sends the time left in milliseconds, not the instant.
        s.next_tick_time = now + 0.2;
        s.bar_beat = 1;
        // The flash ends 0.05 s after `now`, so it is still on at the instant of the request.
        s.beat_flash_until = now + 0.05;
    });
    ASSERT_TRUE(start_server());
    const RawResponse r = get("/api/state");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").rfind("application/json", 0), 0u);
    const auto j = WebJson::parse(r.body);
    EXPECT_EQ(j["running"], true);
    EXPECT_DOUBLE_EQ(j["bpm"].get<double>(), 127.996);
    // The confidence is rounded to three decimals, 0.87654 to 0.877, while the tempo above keeps
    // its 127.996.
    EXPECT_DOUBLE_EQ(j["conf"].get<double>(), 0.877);
    EXPECT_EQ(j["next_tick_in"], 200);
    EXPECT_EQ(j["beat_flash"], true);
    EXPECT_EQ(j["preset"], "Auto");
    EXPECT_EQ(j["presets"].size(), 4u);
}

TEST_F(WebServerTest, StoppedStateSnapshot) {
    // A stopped app may still hold an old tick time; the answer must give -1 for it rather than a
    // time left worked out from it.
    app_.edit([](RemoteState& s) { s.next_tick_time = 1'700'000'000.0; });  // left behind by stop
    ASSERT_TRUE(start_server());
    const auto j = WebJson::parse(get("/api/state").body);
    EXPECT_EQ(j["running"], false);
    // A missing tempo is sent as null, so a client can tell it from a number.
    EXPECT_TRUE(j["bpm"].is_null());
    EXPECT_TRUE(j["vu"].empty());
    EXPECT_TRUE(j["odf_flux"].empty() && j["odf_thr"].empty() && j["odf_ons"].empty());
    EXPECT_EQ(j["metro_period"], 0);
    EXPECT_EQ(j["next_tick_in"], -1);
}

TEST_F(WebServerTest, EveryCommandIsAcknowledgedAndRunsOnTheUiThread) {
    ASSERT_TRUE(start_server());
    // The order matters: start is posted only while stopped and stop only while running, so start
    // comes first and stop last. With stop in front, its count would stay at 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/start", "start"},
        {"/api/resync", "resync"},
        {"/api/lock", "lock"},
        {"/api/div2", "div2"},
        {"/api/mul2", "mul2"},
        {"/api/tap", "tap"},
        {"/api/preset/Techno", "preset"},
        {"/api/stop", "stop"},
    };
    for (const auto& [target, name] : cases) {
        ASSERT_TRUE(app_.wait_ui_idle());  // start/stop look at the running flag first
        const RawResponse r = post(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Type").rfind("application/json", 0), 0u) << target;
        EXPECT_EQ(WebJson::parse(r.body), WebJson({{"ok", true}})) << target;
        // Read without waiting for the UI thread: the command must already be queued when the
        // answer arrives, even if it has not run.
        EXPECT_EQ(app_.posted_count(name), 1u) << target;
    }
    // The last command may still be queued, and its thread is recorded only once it has run.
    ASSERT_TRUE(app_.wait_ui_idle());
    for (auto id : app_.run_threads()) EXPECT_EQ(id, app_.ui_thread_id());
    EXPECT_EQ(app_.state().preset, "Techno");
}

TEST_F(WebServerTest, AnswersBeforeTheCommandRuns) {
    ASSERT_TRUE(start_server());
    // The hold is lifted only after the answer is in, so a server that waited for the command to
    // finish could not answer in time.
    app_.hold_ui(true);  // a UI thread busy elsewhere
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(post("/api/mul2").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(app_.state().factor, 1.0);  // not run yet
    app_.hold_ui(false);
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_EQ(app_.state().factor, 2.0);
}

TEST_F(WebServerTest, PostWithoutContentLengthOrWithABodyIsAccepted) {
    ASSERT_TRUE(start_server());
    // The first request must not leave the server waiting for a body that never comes. The chunked
    // one carries a single chunk of two bytes, "{}", followed by the zero-length chunk that ends
    // the body.
    const std::vector<std::string> requests = {
        simple_request("POST", "/api/div2"),  // no Content-Length at all
        simple_request("POST", "/api/div2", "Content-Length: 0\r\n"),
        simple_request("POST", "/api/div2", "Content-Type: application/json\r\nContent-Length: 2\r\n") + "{}",
        simple_request("POST", "/api/div2", "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n",
    };
    for (const auto& req : requests) EXPECT_EQ(raw_request(port(), req).status, 200) << req;
    // Each form must also have posted its command once; a 200 alone would not show that.
    EXPECT_EQ(app_.posted_count("div2"), requests.size());
}

TEST_F(WebServerTest, KeepAliveConnectionCarriesManyCommands) {
    ASSERT_TRUE(start_server());
    httplib::Client cli("127.0.0.1", port());
    // With keep-alive the client reuses its connection, so leftovers of one request would upset
    // the next one.
    cli.set_keep_alive(true);
    for (int i = 0; i < 10; ++i) {
        auto r = cli.Post("/api/resync");
        // The result is empty when the exchange itself failed, and `r->` below would then
        // dereference null.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    }
    EXPECT_EQ(app_.posted_count("resync"), 10u);
}

TEST_F(WebServerTest, PreflightIsAnsweredWithoutRunningTheCommand) {
    ASSERT_TRUE(start_server());
    for (const char* target : {"/api/start", "/api/stop", "/api/resync", "/api/lock", "/api/div2", "/api/mul2",
                               "/api/tap", "/api/preset/Rock%20/%20Live"}) {
        // Sends the headers a browser sends before a cross-origin POST. The preset target also
        // shows that a name with a slash in it is matched for OPTIONS too.
        const RawResponse r = raw_request(
            port(), simple_request("OPTIONS", target,
                                   "Origin: http://example.test\r\nAccess-Control-Request-Method: POST\r\n"));
        EXPECT_EQ(r.status, 200) << target;
        expect_common_headers(r, target);
        EXPECT_FALSE(r.has_header("Access-Control-Allow-Headers")) << target;
    }
    // A preflight only asks for permission, so acting on it would run each command twice for a
    // browser client.
    EXPECT_TRUE(app_.posted().empty());
}

TEST_F(WebServerTest, PresetNamesArePercentDecodedAndMayHoldSlashes) {
    ASSERT_TRUE(start_server());
    EXPECT_EQ(post("/api/preset/Rock%20/%20Live").status, 200);
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_EQ(app_.state().preset, "Rock / Live");
    // The preset's settings must have been applied, not just its name.
    EXPECT_EQ(app_.state().min_bpm, 90.0);

    EXPECT_EQ(post("/api/preset/Rock%20%2F%20Live").status, 200);  // the slash encoded too
    EXPECT_EQ(post("/api/preset/Hip-Hop").status, 200);
    EXPECT_EQ(post("/api/preset/No%20Such%20Preset").status, 200);  // acknowledged all the same
    // The bytes C3 B7 and E2 9C 93 are the UTF-8 forms of the two characters compared below, so
    // decoding must join bytes and not treat each one as a character.
    EXPECT_EQ(post("/api/preset/%C3%B7%E2%9C%93").status, 200);
    ASSERT_TRUE(app_.wait_ui_idle());
    const auto posted = app_.posted();
    // Guards the indexing below. Entry 0 is the first post of this test, so 1 is the encoded
    // slash, 3 the unknown name and 4 the UTF-8 one.
    ASSERT_EQ(posted.size(), 5u);
    EXPECT_EQ(posted[1].arg, "Rock / Live");
    EXPECT_EQ(posted[3].arg, "No Such Preset");
    EXPECT_EQ(posted[4].arg, "÷✓");
    EXPECT_EQ(app_.state().preset, "Hip-Hop");  // the unknown name changed nothing
}

TEST_F(WebServerTest, LockTwiceLeavesTheLockAsItWas) {
    ASSERT_TRUE(start_server());
    EXPECT_EQ(post("/api/lock").status, 200);
    // The answer comes before the command runs, so the state may be read only after this wait.
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_TRUE(app_.state().locked);
    EXPECT_EQ(post("/api/lock").status, 200);
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_FALSE(app_.state().locked);
}

TEST_F(WebServerTest, StartAndStopLookAtRunningFirst) {
    ASSERT_TRUE(start_server());
    // Sets the flag directly, without a start command, so the counts below begin at zero.
    app_.edit([](RemoteState& s) { s.running = true; });
    EXPECT_EQ(post("/api/start").status, 200);  // running: acknowledged, nothing posted
    EXPECT_EQ(app_.posted_count("start"), 0u);
    app_.edit([](RemoteState& s) { s.running = false; });
    EXPECT_EQ(post("/api/stop").status, 200);  // stopped: nothing posted
    EXPECT_EQ(app_.posted_count("stop"), 0u);
}

TEST_F(WebServerTest, TwoQuickStartsGiveOneSession) {
    ASSERT_TRUE(start_server());
    app_.hold_ui(true);  // both arrive before the first has run
    EXPECT_EQ(post("/api/start").status, 200);
    EXPECT_EQ(post("/api/start").status, 200);
    // Neither start has run, so the flag is still false for both requests and both are posted. The
    // second one must therefore come to nothing when it runs, which the session count shows.
    EXPECT_EQ(app_.posted_count("start"), 2u);
    app_.hold_ui(false);
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_EQ(app_.sessions(), 1);
    EXPECT_TRUE(app_.state().running);
}

TEST_F(WebServerTest, TapsCarryTheirArrivalInstant) {
    // Shared with the clock, not on this stack: request threads may still read it as the test ends.
    struct FakeTime {
        // Guards `now`, which the test thread moves on while request threads read it through the
        // clock.
        std::mutex m;
        double now = 1'700'000'000.0;
    };
    const auto time = std::make_shared<FakeTime>();
    clock_ = [time] {
        std::lock_guard lock(time->m);
        return time->now;
    };
    ASSERT_TRUE(start_server());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(post("/api/tap").status, 200);
        // Taken after the answer, so the tap already has its instant when the time moves on. Held
        // during the post it would deadlock, as the clock needs the same mutex.
        std::lock_guard lock(time->m);
        time->now += 0.5;
    }
    ASSERT_TRUE(app_.wait_ui_idle());
    const auto posted = app_.posted();
    ASSERT_EQ(posted.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(posted[i].arrival, 1'700'000'000.0 + 0.5 * i);
    ASSERT_TRUE(app_.state().bpm);
    // Arrivals at 0, 0.5, 1.0 and 1.5 s give intervals of 0.5 s: 60 / 0.5 = 120 BPM, and a period
    // of 500 ms.
    EXPECT_DOUBLE_EQ(*app_.state().bpm, 120.0);
    EXPECT_EQ(app_.state().metro_period_ms, 500);
}

TEST_F(WebServerTest, FourRealTapsHalfASecondApartGive120BpmDespiteASlowUiThread) {
    ASSERT_TRUE(start_server());
    app_.set_ui_delay(150ms);  // each posted call waits this long before it runs
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        // Counted from `t0` rather than from the previous tap, so the time taken by the requests
        // does not add up: the taps fall at 0, 500, 1000 and 1500 ms.
        std::this_thread::sleep_until(t0 + i * 500ms);
        EXPECT_EQ(post("/api/tap").status, 200);
    }
    ASSERT_TRUE(app_.wait_ui_idle());
    const auto posted = app_.posted();
    ASSERT_EQ(posted.size(), 4u);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(posted[i].arrival - posted[i - 1].arrival, 0.5, 0.03) << i;
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(posted[3].arrival, wall, 1.0);  // wall-clock seconds since the epoch
    // Four taps span three intervals, so the expected tempo is 60 * 3 divided by the time from
    // first to last tap: 1.5 s would give 120.
    ASSERT_TRUE(app_.state().bpm);
    // The tempo comes from the arrival instants, whatever the client's own scheduling added to them.
    EXPECT_NEAR(*app_.state().bpm, 60.0 * 3 / (posted[3].arrival - posted[0].arrival), 1e-6);
    EXPECT_NEAR(*app_.state().bpm, 120.0, 7.5);  // intervals within 30 ms of 0.5 s
}

TEST_F(WebServerTest, APortInUseLeavesTheRemoteOffWithOneLine) {
    ASSERT_TRUE(start_server());
    const int taken = port();

    // A second server on the same port, on all interfaces as in production.
    WebServerOptions o;
    o.webui_dir = root_;
    WebServer second(app_, taken, o);
    // Capture begins just before the start and ends just after it, so the line count below covers
    // this one attempt.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.start());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(second.serving());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The message has to name the port, so that the user knows which one is taken.
    EXPECT_NE(err.find(std::to_string(taken)), std::string::npos) << err;
    EXPECT_FALSE(second.start());  // once only

    // The first one is undisturbed.
    EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(WebServerTest, APortHeldByAnotherProgramIsRefused) {
    // Another program listening on 127.0.0.1 (with SO_REUSEPORT, as httplib itself would).
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Linux lets sockets of one user share a port when all of them set SO_REUSEPORT, so a server
    // relying on bind() with that option could start here unnoticed and compete for connections.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    // Zeroed, so `sin_port` is 0 and the kernel picks a free port; getsockname() then writes the
    // chosen one back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int taken = ntohs(a.sin_port);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(start_server(taken, "0.0.0.0"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("web remote off"), std::string::npos) << err;
    ::close(fd);
}

TEST_F(WebServerTest, ListensOnAllIpv4InterfacesByDefault) {
    WebServerOptions o;
    o.webui_dir = root_;
    // Built by hand because start_server() sets a bind address, and the default is what is tested
    // here.
    server_ = std::make_unique<WebServer>(app_, 0, o);
    ASSERT_TRUE(server_->start());
    // The kernel's table lists the listening socket on 0.0.0.0.
    char want[32];
    // The table writes address and port in hexadecimal, the port as four upper-case digits: 8080
    // would appear as 1F90.
    std::snprintf(want, sizeof(want), "00000000:%04X", port());
    const std::string table = read_text("/proc/net/tcp");
    EXPECT_NE(table.find(want), std::string::npos);
    EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(WebServerTest, InvalidPortLeavesTheRemoteOff) {
    testing::internal::CaptureStderr();
    // Beyond 65535, the highest TCP port. Cut down to 16 bits it would become 4464 and might start
    // on a port nobody asked for.
    EXPECT_FALSE(start_server(70000));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("web remote off"), std::string::npos);
}

TEST_F(WebServerTest, StopsPromptlyWithIdleAndStreamingClients) {
    ASSERT_TRUE(start_server());
    TcpClient idle(port());  // connected, never sends
    EventStreamReader stream;
    ASSERT_TRUE(stream.open(port()));
    std::vector<std::string> events;
    // Waits up to 50 times 100 ms for a first event, so that the stream is truly being served when
    // the server goes down.
    for (int i = 0; i < 50 && events.empty(); ++i) stream.poll(events, 100ms);
    ASSERT_FALSE(events.empty());
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the server has to end both connections from its side, since the two clients are
    // still open here.
    server_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

}  // namespace
}  // namespace ritmora::test
