// The sender against real TCP servers on 127.0.0.1: framing, order, faults and reconnects.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "osc/net.h"
#include "osc/osc_sender.h"
#include "osc_peers.h"

namespace ritmora {
namespace {

using test::FakeClock;
using test::HookLog;
using test::OscMsg;
using test::TcpPeer;
using test::UdpPeer;
using Status = std::pair<std::string, bool>;

// The changes are merged last, so a test can override even the protocol, port or name set here:
// {"port", "8000"} replaces the number with a string, which is how the malformed targets are made.
Json tcp_target(int port, const std::string& name, const Json& changes = Json::object()) {
    Json t = default_osc_target();
    t["protocol"] = "tcp";
    t["port"] = port;
    t["name"] = name;
    t.update(changes);
    return t;
}

// Member order matters: the sender's callbacks capture this session and use log and clock, and
// members are destroyed in reverse order, so the sender goes first while both still exist. The
// captured pointer also means that a Session must stay where it was built.
struct Session {
    HookLog log;
    FakeClock clock;
    std::optional<OscSender> sender;

    // The first connection attempts are made by the time this returns.
    void start(const Json& targets) {
        // The fatal assertion below leaves only this helper, not the test that called it, so a
        // test carries on even after a failed drain.
        begin(targets);
        ASSERT_TRUE(sender->drain());
    }
    // Builds the sender without draining, for tests that watch it while its first attempt is still
    // under way. Time comes from the fake clock, so a retry falls due only when a test moves that
    // clock and then calls tick().
    void begin(const Json& targets) {
        sender.emplace(
            targets, [this](const std::string& l) { log.on_send(l); },
            [this](const std::string& l, bool c) { log.on_status(l, c); }, [this] { return clock(); });
    }
    // Everything sent so far has been handled and no attempt is under way.
    void settle() { ASSERT_TRUE(sender->drain()); }
};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A listener whose accept queue is full: the system drops further connection requests, so a
// connect to it neither succeeds nor is refused.
class FullListener {
public:
    // Port 0 lets the system choose, so getsockname must run before the loop: it puts the real
    // port into the address that the fillers connect to. With a backlog of 0, four connections are
    // more than the queue takes. They are non-blocking because the surplus ones get no answer, and
    // a blocking connect would hang the constructor itself.
    FullListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int k = 0; k < 4; ++k) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            // The fillers stay open and unaccepted for the object's lifetime, since they are what
            // keeps the queue full.
            fillers_.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : fillers_) close(c);
        close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// Real elapsed time, independent of FakeClock: connect limits and blocking are measured with this,
// retry intervals with the fake clock.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(OscTcp, ConnectAttemptThatHangsGivesUpAfterItsTimeLimitAndNeverHoldsUpTheOtherTargets) {
    FullListener full;
    // Gives the fillers time to take their places in the queue before the probe below checks that
    // a further connect really hangs. If the probe gets through, the test has nothing to observe
    // and is skipped.
    pause_ms(100);
    if (net::connect_tcp("127.0.0.1", full.port(), 0.5).valid())
        GTEST_SKIP() << "this system accepts connections beyond a full queue";
    UdpPeer udp;
    Json udp_t = default_osc_target();
    udp_t["port"] = udp.port();
    Session s;
    auto t0 = std::chrono::steady_clock::now();
    // begin() rather than start(): draining here would wait for the hanging attempt, and the
    // checks on what happens meanwhile would come too late.
    s.begin(Json::array({udp_t, tcp_target(full.port(), "Hang")}));
    EXPECT_LT(seconds_since(t0), 0.5) << "construction never waits for a connect";
    // While the attempt hangs, the other targets receive at once.
    s.sender->send_beat();
    // receive_all() itself waits for 150 ms of silence, so the 1.5 s limit below covers that wait
    // plus the delivery, while staying short enough to show that the beat did not wait for the
    // connect.
    EXPECT_EQ(udp.receive_all(), (std::vector<OscMsg>{OscMsg::of_int("/beat", 1)}));
    EXPECT_LT(seconds_since(t0), 1.5);
    ASSERT_TRUE(s.log.wait_statuses(1, 10000));
    EXPECT_EQ(s.log.statuses(), (std::vector<Status>{{"Hang", false}}));
    // The lower bound tells a real timeout from a quick refusal, which would report the same false
    // status. The upper bound leaves 2 s for a loaded machine.
    EXPECT_GE(seconds_since(t0), net::TCP_CONNECT_TIMEOUT_SECS - 0.5);
    EXPECT_LE(seconds_since(t0), net::TCP_CONNECT_TIMEOUT_SECS + 2.0);

    // The retry hangs the same way; tick and the sends go on meanwhile.
    s.clock.advance(TCP_RETRY_SECS);
    t0 = std::chrono::steady_clock::now();
    s.sender->tick();
    s.sender->send_beat();
    EXPECT_EQ(udp.receive_all(), (std::vector<OscMsg>{OscMsg::of_int("/beat", 1)}));
    EXPECT_LT(seconds_since(t0), 1.5);
    ASSERT_TRUE(s.log.wait_statuses(2, 10000));
    EXPECT_EQ(s.log.statuses().back(), (Status{"Hang", false}));
    EXPECT_GE(seconds_since(t0), net::TCP_CONNECT_TIMEOUT_SECS - 0.5);
}

TEST(OscTcp, ConnectedTargetReceivesSizePrefixedMessagesInOrder) {
    TcpPeer peer;
    Session s;
    // With the default range of 20 to 500, normalising makes 128 BPM (128 - 20) / (500 - 20) = 108
    // / 480 = 0.225, the /bpm value expected below. Confidence has to be switched on because it is
    // off by default.
    s.start(Json::array({tcp_target(peer.port(), "Console", {{"send_conf", true}, {"bpm_normalize", true}})}));
    EXPECT_EQ(s.log.statuses(), (std::vector<Status>{{"Console", true}}));
    s.sender->send_beat();
    for (int beat : {1, 2, 3, 4, 1}) s.sender->send_bar_beat(beat);
    s.sender->send_bpm(128.0);
    s.sender->send_resync();
    s.sender->send_confidence(0.25);
    const std::vector<OscMsg> expected = {OscMsg::of_int("/beat", 1),
                                          OscMsg::of_int("/beat/bar", 1),
                                          OscMsg::of_int("/beat/bar", 2),
                                          OscMsg::of_int("/beat/bar", 3),
                                          OscMsg::of_int("/beat/bar", 4),
                                          OscMsg::of_int("/beat/bar", 1),
                                          OscMsg::of_float("/bpm", 0.225f),
                                          OscMsg::of_int("/resync", 1),
                                          OscMsg::of_float("/ritmora/confidence", 0.25f)};
    // wait_for() returns everything received so far, not just the first n, so the comparison also
    // catches surplus messages that are already in.
    EXPECT_EQ(peer.wait_for(expected.size()), expected);
    EXPECT_TRUE(peer.framing_ok());
    // A message reaching the peer does not prove that its hook has run, so the queue is settled
    // before the log is read. Nine messages give three entries: beat, BPM and resync notify, bar
    // beats and confidence do not.
    s.settle();
    EXPECT_EQ(s.log.sends(), (std::vector<std::string>{"Console", "Console", "Console"}));
    EXPECT_EQ(peer.accepted(), 1);
}

TEST(OscTcp, UdpTargetsComeFirstThenTcpEachInConfiguredOrder) {
    TcpPeer a, d;
    UdpPeer b, c;
    Json udp_b = default_osc_target(), udp_c = default_osc_target();
    udp_b["port"] = b.port();
    udp_b["name"] = "B";
    udp_c["port"] = c.port();
    udp_c["name"] = "C";
    Session s;
    // TCP and UDP targets are mixed on purpose: configured as A, B, C, D, they must be served as
    // B, C, A, D. Arrival on four separate sockets would not show that order, so the send hooks
    // are used as the witness.
    s.start(Json::array({tcp_target(a.port(), "A"), udp_b, udp_c, tcp_target(d.port(), "D")}));
    s.sender->send_beat();
    s.sender->send_bpm(120.0);
    s.settle();
    // The pattern appears twice because the beat goes to all four targets before the BPM goes to
    // the first.
    EXPECT_EQ(s.log.sends(), (std::vector<std::string>{"B", "C", "A", "D", "B", "C", "A", "D"}));
    EXPECT_EQ(s.log.statuses(), (std::vector<Status>{{"A", true}, {"D", true}}));
}

TEST(OscTcp, DisabledTargetHasNoConnection) {
    TcpPeer peer;
    Session s;
    s.start(Json::array({tcp_target(peer.port(), "Off", {{"enabled", false}})}));
    s.sender->send_beat();
    s.settle();
    // Leaves time for an unwanted connection to be accepted; a count of 0 read straight away would
    // prove little.
    pause_ms(200);
    EXPECT_EQ(peer.accepted(), 0);
    EXPECT_TRUE(s.log.statuses().empty());
}

TEST(OscTcp, RefusedTargetIsReportedAtOnceRetriedEvery15sAndThenReceives) {
    // The port is kept so that a server can be opened on it later, turning the same target from
    // refused to reachable.
    const int port = test::unused_port();
    Session s;
    s.clock.set(1000.0);
    s.start(Json::array({tcp_target(port, "Lights")}));
    EXPECT_EQ(s.log.statuses(), (std::vector<Status>{{"Lights", false}}));

    // Down: nothing is sent, nothing is notified, no attempt before 15 s.
    s.sender->send_beat();
    s.sender->send_confidence(0.5);
    // The first failure was at 1000.0, so the retry is due at 1015.0 and a tick at 1014.9 must do
    // nothing.
    s.clock.set(1014.9);
    s.sender->tick();
    s.settle();
    EXPECT_EQ(s.log.statuses().size(), 1u);

    // At 15 s one attempt, still refused: reported, next one 15 s after it.
    s.clock.set(1015.0);
    s.sender->tick();
    s.sender->tick();  // one attempt at a time
    // If the second tick had started an attempt of its own, a third status would show up here. The
    // refusal at 1015.0 moves the next attempt to 1030.0.
    s.settle();
    EXPECT_EQ(s.log.statuses(), (std::vector<Status>{{"Lights", false}, {"Lights", false}}));

    // The server is now up, but the fake clock stops 0.1 s short of the retry, so the target must
    // stay unconnected. The beat sent meanwhile is lost rather than kept: after the reconnect just
    // one /beat arrives, and just one send is logged.
    TcpPeer peer(port);
    s.clock.set(1029.9);
    s.sender->tick();
    s.sender->send_beat();
    s.settle();
    pause_ms(100);
    EXPECT_EQ(peer.accepted(), 0);
    EXPECT_TRUE(peer.messages().empty());

    s.clock.set(1030.0);
    s.sender->tick();
    s.settle();
    // Fatal, because back() on an empty list would be undefined.
    ASSERT_EQ(s.log.statuses().size(), 3u);
    EXPECT_EQ(s.log.statuses().back(), (Status{"Lights", true}));
    s.sender->send_beat();
    EXPECT_EQ(peer.wait_for(1), (std::vector<OscMsg>{OscMsg::of_int("/beat", 1)}));
    s.settle();
    EXPECT_EQ(s.log.sends(), (std::vector<std::string>{"Lights"}));
}

TEST(OscTcp, ServerThatClosesIsMarkedFailedByTheNextSendAndReconnectsWhenItComesBack) {
    // Held by pointer so that the server can be destroyed in mid-test and another one opened on
    // the same port.
    auto peer = std::make_unique<TcpPeer>();
    const int port = peer->port();
    Session s;
    s.start(Json::array({tcp_target(port, "Video")}));
    ASSERT_EQ(s.log.statuses(), (std::vector<Status>{{"Video", true}}));
    s.sender->send_beat();
    // Waiting for the beat makes sure that it was delivered before the connection is cut;
    // otherwise the loss could hit this message instead of the next.
    ASSERT_EQ(peer->wait_for(1).size(), 1u);

    peer->drop_connections();
    peer.reset();  // the server is gone altogether
    // Lets the close reach the sender's socket. In TCP a first write after the other side has
    // closed can still succeed locally, so expecting this very send to find the loss asks for more
    // than a look at the result of the write.
    pause_ms(50);
    s.sender->send_bpm(128.0);  // this send finds the connection lost
    s.settle();
    EXPECT_EQ(s.log.statuses(), (std::vector<Status>{{"Video", true}, {"Video", false}}));
    s.sender->send_beat();
    s.sender->send_resync();
    s.settle();
    EXPECT_EQ(s.log.statuses().size(), 2u);  // already failed: left as it is
    // Only the beat is logged: neither the BPM that met the lost connection nor the two messages
    // after it count as sent.
    EXPECT_EQ(s.log.sends(), (std::vector<std::string>{"Video"}));

    // Still down at the first retry, back for the second one.
    s.clock.advance(15.0);
    s.sender->tick();
    // The failure was noted at 1000, so this retry runs at 1015 and is refused, which makes the
    // next one due at 1030. Waiting for its status before opening the new server keeps the refusal
    // certain.
    ASSERT_TRUE(s.log.wait_statuses(3));
    EXPECT_EQ(s.log.statuses().back(), (Status{"Video", false}));
    TcpPeer back(port);
    s.clock.advance(15.0);
    s.sender->tick();
    ASSERT_TRUE(s.log.wait_statuses(4));
    EXPECT_EQ(s.log.statuses().back(), (Status{"Video", true}));
    s.sender->send_bar_beat(3);
    EXPECT_EQ(back.wait_for(1), (std::vector<OscMsg>{OscMsg::of_int("/beat/bar", 3)}));
}

TEST(OscTcp, MessageThatCannotBeBuiltMarksTheTargetFailedEachTimeItIsBack) {
    TcpPeer peer;
    Session s;
    // Two messages of this target cannot be built: the beat, whose address is erased below, and
    // the BPM, whose equal bounds would make the mapping divide by zero. Its bar address is
    // intact, so bar beats still go out.
    Json t = tcp_target(peer.port(), "NoBeat", {{"bpm_normalize", true}, {"bpm_norm_min", 100}, {"bpm_norm_max", 100}});
    t.erase("beat_path");
    s.start(Json::array({t}));
    // The bar beat goes first to show that the connection worked, so the false status that follows
    // comes from the beat and not from the network.
    s.sender->send_bar_beat(1);
    s.sender->send_beat();
    s.settle();
    EXPECT_EQ(s.log.statuses(), (std::vector<Status>{{"NoBeat", true}, {"NoBeat", false}}));
    s.clock.advance(15.0);
    s.sender->tick();
    ASSERT_TRUE(s.log.wait_statuses(3));
    EXPECT_EQ(s.log.statuses().back(), (Status{"NoBeat", true}));
    s.sender->send_bpm(128.0);  // max equal to min
    s.settle();
    EXPECT_EQ(s.log.statuses().back(), (Status{"NoBeat", false}));
    // The peer gathers messages from all its connections in one list, so this covers the time
    // before and after the reconnect: the two failed messages left no bytes on either stream.
    EXPECT_EQ(peer.wait_for(1), (std::vector<OscMsg>{OscMsg::of_int("/beat/bar", 1)}));
}

TEST(OscTcp, MalformedTcpTargetsAreReportedFailedWithoutThrowing) {
    // One defect per target: a bad address, an address or port of the wrong type, or a port
    // outside the valid range. The number 1e9 would not fit in the 16 bits of a port.
    const std::vector<Json> bad = {{{"ip", "300.1.2.3"}}, {{"ip", "no such host!"}},
                                   {{"ip", 5}},           {{"port", "8000"}},
                                   {{"port", 0}},         {{"port", 1e9}}};
    Json targets = Json::array();
    for (std::size_t k = 0; k < bad.size(); ++k) targets.push_back(tcp_target(1, "bad" + std::to_string(k), bad[k]));
    // With neither a name nor an ip there is nothing to label the target by, so its status is
    // expected under the dash.
    Json no_ip = tcp_target(1, "");
    no_ip.erase("ip");
    targets.push_back(no_ip);
    Session s;
    ASSERT_NO_THROW(s.start(targets));
    std::vector<Status> expected;
    for (std::size_t k = 0; k < bad.size(); ++k) expected.emplace_back("bad" + std::to_string(k), false);
    expected.emplace_back("—", false);
    EXPECT_EQ(s.log.statuses(), expected);
    ASSERT_NO_THROW(s.sender->send_beat());
    s.settle();
    s.clock.advance(15.0);
    s.sender->tick();
    // Malformed targets stay in the retry cycle like unreachable ones: seven reports at the start
    // and seven more after 15 s make 14.
    EXPECT_TRUE(s.log.wait_statuses(2 * expected.size()));
}

TEST(OscTcp, MessagesFromSeveralThreadsNeverInterleaveOnTheStream) {
    constexpr int N = 3000;
    TcpPeer peer;
    Session s;
    s.start(Json::array({tcp_target(peer.port(), "Busy", {{"send_conf", true}})}));
    // Holds the three threads back until all exist, so that their sends overlap from the
    // beginning.
    std::atomic<bool> go{false};
    std::atomic<int> ui_running{2};
    // Shared loop of the two UI threads. The yield on every eighth pass mixes the threads further,
    // and the countdown at the end is what lets the confidence thread stop.
    auto ui = [&](auto send) {
        while (!go) std::this_thread::yield();
        for (int k = 0; k < N; ++k) {
            send(k);
            if (k % 8 == 0) std::this_thread::yield();
        }
        --ui_running;
    };
    std::atomic<int> conf_calls{0};
    std::thread beats(ui, [&](int) { s.sender->send_beat(); });
    // The values 100, 101 and so on up to 3099 are distinct and rising, so the receiving side can
    // tell a lost message from a reordered one.
    std::thread bpms(ui, [&](int k) { s.sender->send_bpm(100.0 + k); });
    std::thread confs([&] {  // the audio thread, for as long as the others send
        while (!go) std::this_thread::yield();
        while (ui_running > 0) {
            s.sender->send_confidence(0.5);
            ++conf_calls;
            std::this_thread::yield();
        }
    });
    go = true;
    beats.join();
    bpms.join();
    confs.join();
    s.settle();
    // The stream is in order: once a resync is in, everything before it is. Under load a kind may
    // have been dropped whole all along (a full queue or stream), so one of each, and a resync, is
    // sent again until all have arrived; the last /bpm is above every earlier one, in order.
    const OscMsg resync = OscMsg::of_int("/resync", 1);
    const OscMsg conf = OscMsg::of_float("/ritmora/confidence", 0.5f);
    const OscMsg beat = OscMsg::of_int("/beat", 1);
    auto has = [](const std::vector<OscMsg>& ms, auto pred) { return std::ranges::any_of(ms, pred); };
    std::vector<OscMsg> msgs;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto next_round = std::chrono::steady_clock::now();
    // Starts at N, so the first closing value is 3100, above the 3099 that ended the BPM thread.
    // The difference closing_bpm - N also counts the rounds, each adding one beat and one BPM to
    // the upper limit checked at the end.
    int closing_bpm = N;
    while (std::chrono::steady_clock::now() < give_up) {
        // The first pass sends at once, later rounds follow at 500 ms intervals, and the received
        // messages are polled every 20 ms in between.
        if (std::chrono::steady_clock::now() >= next_round) {
            s.sender->send_beat();
            s.sender->send_bpm(100.0 + closing_bpm++);
            s.sender->send_confidence(0.5);
            ++conf_calls;
            s.sender->send_resync();
            next_round += std::chrono::milliseconds(500);
        }
        msgs = peer.messages();
        // Requiring a resync at the very end means that the snapshot was not taken halfway through
        // a round.
        if (!msgs.empty() && msgs.back() == resync && has(msgs, [&](const OscMsg& m) { return m == conf; }) &&
            has(msgs, [&](const OscMsg& m) { return m == beat; }) &&
            has(msgs, [](const OscMsg& m) { return m.path == "/bpm"; }))
            break;
        pause_ms(20);
    }
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), resync);
    // Several rounds may have left several resyncs. They are removed so that the loop below has
    // only the three counted kinds to sort.
    std::erase(msgs, resync);
    EXPECT_TRUE(peer.framing_ok());
    // next_bpm is the smallest offset above 100 still allowed. After 105 arrives it is 6: 109 is
    // then accepted, with three values lost, while a second 105 or a late 103 is reported. These
    // whole numbers are exact in a float, so the comparison needs no tolerance.
    int n_beat = 0, n_bpm = 0, n_conf = 0, next_bpm = 0;
    for (const auto& m : msgs) {
        if (m == beat)
            ++n_beat;
        else if (m == conf)
            ++n_conf;
        else if (m.path == "/bpm" && m.f >= static_cast<float>(100.0 + next_bpm))
            ++n_bpm, next_bpm = static_cast<int>(m.f - 100.0f) + 1;
        else
            ADD_FAILURE() << "unexpected or out of order: " << m;
    }
    // A message the queue or the stream had no room for is lost whole, never half sent; the rest
    // keep their order.
    EXPECT_LE(n_beat + n_bpm + n_conf, 2 * (closing_bpm - N) + 2 * N + conf_calls.load());
    EXPECT_GT(n_beat, 0);
    EXPECT_GT(n_bpm, 0);
    EXPECT_GT(n_conf, 0);
    // Only the initial connect was reported: messages dropped under load did not mark the target
    // as failed.
    EXPECT_EQ(s.log.statuses().size(), 1u);
}

TEST(OscTcp, FailedTargetIsSkippedByConfidenceWithoutAnyConnectionAttempt) {
    const int port = test::unused_port();
    Session s;
    s.start(Json::array({tcp_target(port, "Down", {{"send_conf", true}})}));
    // Opened after the refusal, so any attempt by the sender would now succeed and be counted. The
    // clock stands still and tick() is not called, which leaves the confidence calls as the only
    // possible trigger.
    TcpPeer peer(port);
    for (int k = 0; k < 100; ++k) s.sender->send_confidence(0.5);
    pause_ms(200);
    EXPECT_EQ(peer.accepted(), 0);
    EXPECT_EQ(s.log.statuses().size(), 1u);
}

TEST(OscTcp, ReceiverThatStopsReadingNeverBlocksConfidenceAndFailsAUiSend) {
    TcpPeer peer(0, /*reading=*/false);
    Session s;
    // The beat address is 4001 characters long, so each beat puts over 4000 bytes on the stream
    // and fills the socket buffers of the peer that does not read far sooner than a short message
    // would.
    s.start(Json::array({tcp_target(peer.port(), "Stalled",
                                    {{"send_conf", true}, {"beat_path", std::string(4000, 'b').insert(0, "/")}})}));
    ASSERT_EQ(s.log.statuses().size(), 1u);
    double worst_conf_s = 0.0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // How much the system buffers is unknown, so the loop runs until the failure is reported, with
    // 60 s as the limit.
    while (s.log.statuses().size() < 2 && std::chrono::steady_clock::now() < give_up) {
        // Only the confidence calls are timed, and the slowest one is kept, because an average
        // would hide a single call that blocked.
        for (int k = 0; k < 50; ++k) {
            auto t0 = std::chrono::steady_clock::now();
            s.sender->send_confidence(0.5);
            worst_conf_s =
                std::max(worst_conf_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        s.sender->send_beat();
        // Gives the sender time to move messages from its queue to the stream; the stream is what
        // has to fill up.
        pause_ms(1);
    }
    EXPECT_EQ(s.log.statuses(), (std::vector<Status>{{"Stalled", true}, {"Stalled", false}}));
    EXPECT_LT(worst_conf_s, 0.25);  // a send never waits for the network
}

TEST(OscTcp, DroppedSenderClosesItsConnectionsAndLateWorkersTouchNothingOfIt) {
    // Each round drops the sender while its reconnect worker may still be connecting, at
    // different moments. The clock dies with the sender (a late call would be a use after free);
    // the hook log is kept to see that nothing was reported after the drop.
    std::vector<std::unique_ptr<HookLog>> logs;
    std::vector<std::size_t> reported_at_drop;
    // Kept past the loop, so that a connection completed after its round ended is still counted
    // and its closing seen.
    std::vector<std::unique_ptr<TcpPeer>> peers;
    for (int round = 0; round < 20; ++round) {
        const int port = test::unused_port();
        logs.push_back(std::make_unique<HookLog>());
        HookLog* log = logs.back().get();
        // Owned separately so that it can be destroyed right after the sender, while the log lives
        // on. The callbacks hold plain pointers to both.
        auto clock = std::make_unique<FakeClock>();
        FakeClock* clock_p = clock.get();
        auto sender = std::make_unique<OscSender>(
            Json::array({tcp_target(port, "Late")}), [log](const std::string& l) { log->on_send(l); },
            [log](const std::string& l, bool c) { log->on_status(l, c); }, [clock_p] { return (*clock_p)(); });
        peers.push_back(std::make_unique<TcpPeer>(port));
        clock_p->advance(15.0);
        sender->tick();
        // Rounds 0, 4, 8 and so on drop the sender at once, the next ones after a yield, the next
        // after 1 ms, and rounds 3, 7, 11, 15 and 19 after waiting for the report.
        if (round % 4 == 1) std::this_thread::yield();
        if (round % 4 == 2) pause_ms(1);
        if (round % 4 == 3) log->wait_statuses(2, 3000);  // the worker is done: a live connection
        sender.reset();                                   // waits for a report in progress; none may follow
        // Taken after the sender is gone, so any status added later came from a worker that
        // outlived it.
        reported_at_drop.push_back(log->statuses().size());
        clock.reset();
    }
    // Time for leftover workers to finish, so that a late report or connection would show in the
    // checks below.
    pause_ms(500);
    int accepted = 0;
    for (std::size_t k = 0; k < peers.size(); ++k) {
        EXPECT_TRUE(peers[k]->wait_all_closed(4000)) << "round " << k;
        accepted += peers[k]->accepted();
        EXPECT_EQ(logs[k]->statuses().size(), reported_at_drop[k]) << "round " << k;
    }
    EXPECT_GE(accepted, 5);  // at least the rounds that waited for the worker
}

}  // namespace
}  // namespace ritmora
