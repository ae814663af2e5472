// Recording on the sound server's own interface: what it refuses, and a server that goes away.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/server_capture.h"
#include "audio_rig.h"

namespace ritmora::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Set one second above that connection timeout, so a connect that runs to its full 3 s still
// passes. It bounds both closing and reconnecting after the loss.
constexpr double CALL_LIMIT_S = 4.0;  // connecting gives up after 3 s
constexpr auto FIRST_BLOCKS_LIMIT = 5s;
constexpr int BLOCKS_WANTED = 20;

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Polls on the calling thread every 5 ms. The condition is tested before the deadline, so one that
// already holds succeeds even with a limit of zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ServerCapture, StreamsTheServerCannotRecordAreRefusedWithAText) {
    struct Case {
        const char* what;
        double rate;
        int channels;
        unsigned long frames;
    };
    const Case cases[] = {
        {"no rate", 0.0, 2, 256},         {"a rate past the server's range", 1e7, 2, 256},
        {"no channels", 48000.0, 0, 256}, {"more channels than the server carries", 48000.0, 1000, 256},
        {"empty blocks", 48000.0, 2, 0},
    };
    // Each row spoils one of rate, channels and block size and keeps the other two ordinary, so a
    // failure's label points at the check concerned.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(audio::connect_server_capture(
            c.rate, c.channels, c.frames, [](const audio::InputBlock&) {}, &error))
            << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(ServerCapture, TheServerGoingAwayIsReportedAndTheNextConnectFailsInBoundedTime) {
    AudioRig rig(AudioRig::Kind::Private);
    if (!rig.ready()) GTEST_SKIP() << rig.why_not();
    // Atomic because the callback counts while this thread reads. Both are declared before
    // `capture`, whose callback holds references to them, so they are destroyed after it.
    std::atomic<int> blocks{0}, wrong_shape{0};
    std::string error;
    auto capture = audio::connect_server_capture(
        48000.0, 2, 256,
        [&](const audio::InputBlock& b) {
            // The shape is judged before the block is counted. Once the wait has seen 20 blocks,
            // any misshapen one among them is already in `wrong_shape`.
            if (b.frames != 256 || b.channels != 2 || b.rate != 48000.0 || !b.interleaved) wrong_shape.fetch_add(1);
            blocks.fetch_add(1);
        },
        &error);
    ASSERT_TRUE(capture) << error;
    EXPECT_EQ(blocks.load(), 0) << "no block before start";
    capture->start();
    ASSERT_TRUE(wait_until([&] { return blocks.load() >= BLOCKS_WANTED; }, FIRST_BLOCKS_LIMIT));
    EXPECT_EQ(wrong_shape.load(), 0);
    EXPECT_EQ(capture->failure(), std::nullopt);

    rig.kill_server();
    const auto t0 = Steady::now();
    ASSERT_TRUE(wait_until([&] { return capture->failure().has_value(); }, 3s)) << "the loss went unnoticed";
    std::printf("[ gone     ] noticed %.3f s after the server went: %s\n", seconds_since(t0),
                capture->failure()->c_str());
    const auto t1 = Steady::now();
    // Destroys the capture while its server is dead; the time taken shows that teardown does not
    // wait for an answer.
    capture.reset();
    EXPECT_LT(seconds_since(t1), CALL_LIMIT_S) << "closing after the loss";

    const auto t2 = Steady::now();
    // Emptied so that the text checked below can only come from this second connect.
    error.clear();
    EXPECT_FALSE(audio::connect_server_capture(
        48000.0, 2, 256, [](const audio::InputBlock&) {}, &error));
    EXPECT_LT(seconds_since(t2), CALL_LIMIT_S);
    EXPECT_FALSE(error.empty());
    std::printf("[ gone     ] connecting again: %s\n", error.c_str());
}

}  // namespace
}  // namespace ritmora::test
