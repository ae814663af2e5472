// The capture watchdog: an input that stops delivering blocks for a second is told apart from
// one that delivers, however slowly its checks come.
#include "engine/watchdog.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ritmora::engine {
namespace {

using namespace std::chrono_literals;

TEST(CaptureWatchdog, ReportsOnlyASecondWithoutBlocks) {
    double t = 100.0;
    CaptureWatchdog wd([&] { return t; });
    wd.arm();
    // Steps of (seconds to advance, blocks arriving, stall expected at the check).
    struct Step {
        double dt;
        int blocks;
        bool stalled;
    } steps[] = {
        {0.5, 0, false},  // 0.5 s after the start: not yet
        {0.4, 3, false},  // blocks came
        {0.9, 0, false},  // 0.9 s since they were seen
        {0.2, 0, true},   // 1.1 s: stopped
        {0.1, 1, false},  // one block: going again
        {0.99, 0, false}, {0.02, 0, true},
    };
    for (const Step& s : steps) {
        t += s.dt;
        for (int i = 0; i < s.blocks; ++i) wd.block();
        const auto text = wd.check();
        EXPECT_EQ(text.has_value(), s.stalled) << "at " << t;
        if (text) {
            EXPECT_EQ(text->rfind("Audio input stopped: ", 0), 0u) << *text;
        }
    }
}

TEST(CaptureWatchdog, ArmingRestartsTheCount) {
    double t = 0.0;
    CaptureWatchdog wd([&] { return t; });
    wd.arm();
    t = 5.0;
    wd.arm();  // a stream opened late, after a failed candidate
    t = 5.5;
    EXPECT_FALSE(wd.check().has_value());
    t = 6.1;
    EXPECT_TRUE(wd.check().has_value());
}

TEST(WatchdogThread, ReportsAStallOnceWhileTheReaderIsStuck) {
    CaptureWatchdog wd;
    std::mutex m;
    std::vector<std::string> reports;
    const auto t0 = std::chrono::steady_clock::now();
    {
        wd.arm();
        WatchdogThread watch(wd, [&](const std::string& text) {
            std::lock_guard lock(m);
            reports.push_back(text);
        });
        while (!watch.fired() && std::chrono::steady_clock::now() - t0 < 10s) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(watch.fired());
        std::this_thread::sleep_for(200ms);  // four more polls would report again
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Audio input stopped: ", 0), 0u);
}

TEST(WatchdogThread, StaysQuietWhileBlocksArriveAndStopsAtOnce) {
    CaptureWatchdog wd;
    std::atomic<int> reports{0};
    wd.arm();
    auto watch = std::make_unique<WatchdogThread>(wd, [&](const std::string&) { ++reports; });
    for (int i = 0; i < 150; ++i) {  // 1.5 s of blocks every 10 ms
        wd.block();
        std::this_thread::sleep_for(10ms);
    }
    const auto t0 = std::chrono::steady_clock::now();
    watch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(reports.load(), 0);
}

}  // namespace
}  // namespace ritmora::engine
