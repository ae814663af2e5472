// The event stream: its format and rate, clients that leave, and many clients at once.
#include <atomic>
#include <chrono>
#include <thread>

#include "web_fixture.h"

namespace ritmora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads events from `s` until `n` have arrived or `timeout` has passed.
std::vector<std::string> read_events(EventStreamReader& s, std::size_t n, std::chrono::milliseconds timeout) {
    // May return more than `n` events, since one read can complete several, and fewer when the
    // time runs out or the stream closes. A quiet 50 ms does not end the loop, because poll()
    // returns false only for a closed, finished or badly framed stream.
    std::vector<std::string> events;
    const auto end = Clock::now() + timeout;
    while (events.size() < n && Clock::now() < end)
        if (!s.poll(events, 50ms)) break;
    return events;
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. The reader has
// already removed the blank line after the event, so any line break left would be a second field.
// "data: " takes six characters, and the JSON starts behind it. Broken JSON makes parse throw,
// which fails the test.
WebJson event_json(const std::string& event) {
    EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
    EXPECT_EQ(event.find('\n'), std::string::npos) << "one line, no other fields: " << event;
    return WebJson::parse(event.substr(6));
}

TEST_F(WebServerTest, StreamHeadersAndEventFormat) {
    ASSERT_TRUE(start_server());
    EventStreamReader s;
    ASSERT_TRUE(s.open(port()));
    const auto events = read_events(s, 3, 3000ms);
    // Without this, a stream that sends nothing would skip the loop below and its checks.
    ASSERT_GE(events.size(), 3u);
    // The head is parsed by the first polls, not by open(), so it is read only after events have
    // come in.
    const RawResponse& head = s.head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(head.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(head.header("Cache-Control"), "no-store");
    for (const auto& e : events) {
        const WebJson j = event_json(e);
        // The same number of keys as the type table of the StateJson tests lists.
        EXPECT_EQ(j.size(), 20u);
        EXPECT_EQ(j["running"], false);
    }
}

TEST_F(WebServerTest, StreamIsNeverCompressed) {
    ASSERT_TRUE(start_server());
    // Browsers ask for compression; a compressor would hold the events back.
    EventStreamReader s;
    ASSERT_TRUE(s.open(port(), "/api/stream", "Accept-Encoding: gzip, deflate, br\r\n"));
    const auto events = read_events(s, 2, 3000ms);
    ASSERT_GE(events.size(), 2u);
    EXPECT_FALSE(s.head().has_header("Content-Encoding"));
    // Called for its checks alone: the event must be readable as plain JSON text.
    event_json(events[1]);
}

TEST_F(WebServerTest, StreamDeliversAboutFiftyEventsPerSecond) {
    ASSERT_TRUE(start_server());
    EventStreamReader s;
    ASSERT_TRUE(s.open(port()));
    // Waiting for the first event keeps the connection time out of the measurement.
    ASSERT_GE(read_events(s, 1, 3000ms).size(), 1u);
    const auto t0 = Clock::now();
    std::vector<std::string> events;
    while (Clock::now() - t0 < 2s) s.poll(events, 50ms);
    // The last poll can run past the two seconds, so the rate uses the time really spent. At one
    // event every 20 ms about 100 arrive, and the limits of 45 and 55 per second allow roughly 90
    // to 110.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = static_cast<double>(events.size()) / secs;
    EXPECT_GT(rate, sanitized_build() ? 25.0 : 45.0);
    EXPECT_LT(rate, 55.0);
}

TEST_F(WebServerTest, StreamFollowsTheState) {
    ASSERT_TRUE(start_server());
    EventStreamReader s;
    ASSERT_TRUE(s.open(port()));
    // The stream must be running before the command, so that the change is seen in a later event
    // and not in the first one.
    ASSERT_GE(read_events(s, 1, 3000ms).size(), 1u);
    EXPECT_EQ(post("/api/mul2").status, 200);
    const auto t0 = Clock::now();
    bool seen = false;
    // Events sent before the change may still be waiting with the old factor, so reading goes on
    // until 2.0 shows up.
    while (!seen && Clock::now() - t0 < 2s)
        for (const auto& e : read_events(s, 1, 500ms)) seen = seen || event_json(e)["factor"] == 2.0;
    EXPECT_TRUE(seen);
    // The loop waits longer than this limit, so a late change and one that never comes fail on
    // different lines.
    EXPECT_LT(Clock::now() - t0, 500ms);
}

TEST_F(WebServerTest, AClientThatGoesAwayEndsItsStreamWithinASecond) {
    ASSERT_TRUE(start_server());
    {
        EventStreamReader s;
        ASSERT_TRUE(s.open(port()));
        // Events have arrived, so the server must already be counting this stream.
        ASSERT_GE(read_events(s, 2, 3000ms).size(), 2u);
        EXPECT_EQ(server_->stream_count(), 1u);
        // Only the client's socket is closed here. The server notices this in its own time, hence
        // the polling below.
        s.close();
    }
    const auto t0 = Clock::now();
    while (server_->stream_count() > 0 && Clock::now() - t0 < 2s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server_->stream_count(), 0u);
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST_F(WebServerTest, ManyStreamsDoNotStarveTheCommands) {
    ASSERT_TRUE(start_server());
    constexpr int STREAMS = 40;  // well above httplib's default pool
    // Held by pointer because the reader contains a TcpClient, which can be neither copied nor
    // moved, while a growing vector has to move its elements.
    std::vector<std::unique_ptr<EventStreamReader>> streams;
    for (int i = 0; i < STREAMS; ++i) {
        streams.push_back(std::make_unique<EventStreamReader>());
        ASSERT_TRUE(streams.back()->open(port()));
    }
    // One event from each stream proves that all of them are being served at once before the
    // commands are timed.
    for (auto& s : streams) ASSERT_GE(read_events(*s, 1, 3000ms).size(), 1u);
    EXPECT_EQ(server_->stream_count(), static_cast<std::size_t>(STREAMS));

    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        EXPECT_EQ(post("/api/resync").status, 200);
        EXPECT_EQ(get("/api/state").status, 200);
        // A starved command would wait for a pool worker: seconds, not milliseconds. Sanitizer
        // builds spend most of a second building the 40 snapshots.
        EXPECT_LT(Clock::now() - t0, sanitized_build() ? std::chrono::milliseconds(2500) : 500ms);
    }
    EXPECT_EQ(app_.posted_count("resync"), 10u);
    for (auto& s : streams) EXPECT_GE(read_events(*s, 5, 2000ms).size(), 5u);  // all still flowing
}

TEST_F(WebServerTest, StreamsBeyondTheLimitAreRefusedAndCommandsStillPass) {
    ASSERT_TRUE(start_server());
    std::vector<std::unique_ptr<EventStreamReader>> streams;
    for (std::size_t i = 0; i < WebServer::MAX_STREAMS; ++i) {
        streams.push_back(std::make_unique<EventStreamReader>());
        ASSERT_TRUE(streams.back()->open(port()));
    }
    // An accepted connection is not yet a running stream; the first event shows that it has taken
    // its place under the limit.
    for (auto& s : streams) ASSERT_GE(read_events(*s, 1, 5000ms).size(), 1u);
    EXPECT_EQ(server_->stream_count(), WebServer::MAX_STREAMS);

    const RawResponse extra = get("/api/stream");
    EXPECT_EQ(extra.status, 503);
    // Like other answers, the refusal can be read by pages of other origins.
    EXPECT_EQ(extra.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(post("/api/tap").status, 200);
    EXPECT_EQ(get("/api/state").status, 200);

    // Destroying the reader closes its socket through the TcpClient destructor.
    streams.pop_back();  // one leaves: its place is free again
    const auto t0 = Clock::now();
    // Connecting before the count has dropped could still be answered with 503.
    while (server_->stream_count() >= WebServer::MAX_STREAMS && Clock::now() - t0 < 2s)
        std::this_thread::sleep_for(5ms);
    EventStreamReader again;
    ASSERT_TRUE(again.open(port()));
    EXPECT_GE(read_events(again, 1, 3000ms).size(), 1u);
    EXPECT_EQ(again.head().status, 200);
}

TEST_F(WebServerTest, SnapshotsStayWholeWhileTheListsChange) {
    ASSERT_TRUE(start_server());
    // Atomic because the writer thread reads it while the test thread sets it.
    std::atomic<bool> stop{false};
    // An audio thread appending to the onset histories and replacing the levels, a UI thread
    // clearing them (stop) and renaming presets now and then.
    std::thread writer([&] {
        int frame = 0;
        while (!stop) {
            app_.edit([&](RemoteState& s) {
                s.odf_flux.push_back(frame);
                s.odf_thr.push_back(frame * 0.5);
                s.odf_ons.push_back(frame % 7 == 0);
                // One entry goes in and one comes out, so the lists stay at the limit. They grow
                // and shrink together, so testing one length is enough for all three.
                if (s.odf_flux.size() > REMOTE_ODF_ENTRIES) {
                    s.odf_flux.erase(s.odf_flux.begin());
                    s.odf_thr.erase(s.odf_thr.begin());
                    s.odf_ons.erase(s.odf_ons.begin());
                }
                // Switches between no, one and two levels, so the list keeps changing its size and
                // is empty every third frame.
                s.vu.assign(static_cast<std::size_t>(frame % 3), 0.25);
                // Also true for frame 0, so the first entries are cleared at once and a preset
                // "P0" is added.
                if (frame % 500 == 0) {
                    s.odf_flux.clear();
                    s.odf_thr.clear();
                    s.odf_ons.clear();
                    s.presets.push_back("P" + std::to_string(frame));
                }
            });
            ++frame;
            std::this_thread::yield();
        }
    });
    std::vector<std::unique_ptr<EventStreamReader>> streams;
    for (int i = 0; i < 6; ++i) {
        streams.push_back(std::make_unique<EventStreamReader>());
        ASSERT_TRUE(streams.back()->open(port()));
    }
    std::size_t checked = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 1s) {
        for (auto& s : streams) {
            // Takes turns among the six streams, waiting about 100 ms at most on each, so a slow
            // one cannot use up the whole second.
            for (const auto& e : read_events(*s, 1, 100ms)) {
                const WebJson j = event_json(e);
                ASSERT_EQ(j["odf_flux"].size(), j["odf_thr"].size());
                ASSERT_EQ(j["odf_flux"].size(), j["odf_ons"].size());
                ASSERT_LE(j["odf_flux"].size(), REMOTE_ODF_ENTRIES);
                ++checked;
            }
        }
        // The single-answer route is checked under the same load as the streams.
        const WebJson state = WebJson::parse(get("/api/state").body);
        ASSERT_EQ(state["odf_flux"].size(), state["odf_ons"].size());
    }
    // Must come before join(), or the writer would never end. The join in turn has to happen
    // before `stop` goes out of scope, since the thread uses it by reference.
    stop = true;
    writer.join();
    // Guards against an empty pass: if hardly any events arrived, the checks in the loop would
    // have proved little. Six streams at about 50 events per second can deliver around 300.
    EXPECT_GT(checked, sanitized_build() ? 40u : 100u);
}

}  // namespace
}  // namespace ritmora::test
