// Clock-drift ratio from ADC time stamps and from the loopback reads.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/clock_drift.h"

namespace ritmora::engine {
namespace {

constexpr double SR = 44100.0;
// At 44100 Hz a block of 256 frames lasts about 5.805 ms, the interval at which the ratio is
// exactly 1.
constexpr unsigned long BLOCK = 256;

double round2(double v) { return std::round(v * 100.0) / 100.0; }

TEST(RefineClockDrift, FastCardRaisesTempoByItsRatio) {
    ClockDrift c;
    double t = 1000.0;
    // Blocks arrive every 5.8033 ms instead of 5.805 ms, so the card delivers about 44112.8 frames
    // per second. Each interval gives the same ratio, so smoothing cannot shift it.
    for (int i = 0; i < 400; ++i, t += 0.0058033) c.update_adc(BLOCK, t, SR);
    ASSERT_TRUE(c.ratio());
    EXPECT_NEAR(*c.ratio(), 256.0 / 0.0058033 / SR, 1e-9);
    EXPECT_NEAR(*c.ratio(), 1.0003, 0.0001);
    // 120 * 1.00029 = 120.035, which rounds to 120.03.
    EXPECT_EQ(round2(c.correct(120.0)), 120.03);
}

TEST(RefineClockDrift, NoUsableTimeStampsLeaveTempoUncorrected) {
    ClockDrift c;
    for (int i = 0; i < 100; ++i) c.update_adc(BLOCK, 0.0, SR);
    EXPECT_FALSE(c.ratio());
    EXPECT_EQ(c.correct(120.0), 120.0);
    // The first real stamp is only stored.
    c.update_adc(BLOCK, 5.0, SR);
    EXPECT_FALSE(c.ratio());
}

TEST(RefineClockDrift, StallOfTwoSecondsIsIgnoredThenMeasuringResumes) {
    ClockDrift c;
    c.update_adc(BLOCK, 10.0, SR);
    c.update_adc(BLOCK, 12.0, SR);  // exactly 2 s
    EXPECT_FALSE(c.ratio());
    // The ignored stamp still becomes the reference: measured from 12.0 this interval gives 1.0,
    // while from 10.0 it would again exceed 2 s.
    c.update_adc(BLOCK, 12.0 + 256.0 / SR, SR);
    ASSERT_TRUE(c.ratio());
    EXPECT_NEAR(*c.ratio(), 1.0, 1e-9);
    // Time stamps going backwards are ignored too.
    c.update_adc(BLOCK, 11.0, SR);
    c.update_adc(BLOCK, 11.0 + 256.0 / SR / 1.005, SR);
    // Later measurements enter with weight 0.01, so one reading of 1.005 moves the ratio only to
    // 1.00005.
    EXPECT_NEAR(*c.ratio(), 0.99 * 1.0 + 0.01 * 1.005, 1e-9);
}

TEST(RefineClockDrift, OutOfBandRatioIsDiscarded) {
    ClockDrift c;
    c.apply_measurement(1.0123 * SR, 1.0, SR);
    EXPECT_FALSE(c.ratio());
    c.apply_measurement(1.002 * SR, 1.0, SR);
    // The first accepted measurement is taken whole, with nothing to blend it into.
    ASSERT_NEAR(*c.ratio(), 1.002, 1e-12);
    // 0.99 and 1.01 are rejected too, so the accepted band lies strictly between them.
    for (double r : {1.0123, 0.99, 1.01, 0.95}) {
        c.apply_measurement(r * SR, 1.0, SR);
        EXPECT_NEAR(*c.ratio(), 1.002, 1e-12) << r;
    }
    c.apply_measurement(SR, 0.0, SR);  // no time: infinite ratio
    c.apply_measurement(SR, 1.0, 0.0);
    EXPECT_NEAR(*c.ratio(), 1.002, 1e-12);
    c.apply_measurement(1.0 * SR, 1.0, SR);
    EXPECT_NEAR(*c.ratio(), 0.99 * 1.002 + 0.01 * 1.0, 1e-12);
}

TEST(RefineClockDrift, FirstLoopbackWindowClosesAfter173CountedBlocks) {
    ClockDrift c;
    const double block_s = 256.0 / SR / 1.0005;  // a card 0.05 % fast
    double now = 50.0;
    c.update_loopback(BLOCK, SR, now);  // opens the window, not counted
    for (int i = 1; i <= 172; ++i) {
        now += block_s;
        c.update_loopback(BLOCK, SR, now);
    }
    EXPECT_FALSE(c.ratio());
    // 172 blocks make 44032 frames, just short of one second at 44100 Hz; the next brings 44288.
    EXPECT_EQ(c.loopback_window_frames(), 172 * 256);
    now += block_s;
    c.update_loopback(BLOCK, SR, now);
    ASSERT_TRUE(c.ratio());
    EXPECT_NEAR(*c.ratio(), 44288.0 / (173 * block_s) / SR, 1e-9);
    EXPECT_EQ(c.loopback_window_frames(), 0);
    // The next window starts at the closing block and counts the blocks after it.
    for (int i = 1; i <= 173; ++i) c.update_loopback(BLOCK, SR, now += block_s);
    EXPECT_NEAR(*c.ratio(), 1.0005, 1e-6);
}

TEST(RefineClockDrift, StalledLoopbackWindowIsDiscarded) {
    ClockDrift c;
    double now = 50.0;
    c.update_loopback(BLOCK, SR, now);
    for (int i = 1; i < 173; ++i) c.update_loopback(BLOCK, SR, now += 0.0058);
    c.update_loopback(BLOCK, SR, now += 5.0);  // the window took more than 5 s
    EXPECT_FALSE(c.ratio());
    EXPECT_EQ(c.loopback_window_frames(), 0);
    // The late block opens the new window, so 173 further blocks are enough to close it.
    for (int i = 1; i <= 173; ++i) c.update_loopback(BLOCK, SR, now += 256.0 / SR);
    ASSERT_TRUE(c.ratio());
    // The expression reduces to 1.0; any trace of the stalled window would pull the ratio away
    // from it.
    EXPECT_NEAR(*c.ratio(), 173.0 * 256.0 / (173.0 * 256.0 / SR) / SR, 1e-6);
}

}  // namespace
}  // namespace ritmora::engine
