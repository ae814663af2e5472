// Capture times from the frame count: steady under delivery jitter, following drift and losses.
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture_clock.h"

namespace ritmora::audio {
namespace {

constexpr double RATE = 48000.0;
constexpr unsigned long FRAMES = 512;
constexpr double BLOCK = FRAMES / RATE;
constexpr double MIN_DELAY = 0.002;  // the delivery's least delay, s

struct Case {
    const char* name;
    double drift;    // the sample clock's error: true seconds per counted second - 1
    double jitter;   // delivery delay above the least, uniform up to this, s
    double spike;    // every 37th delivery this much later again, s
    int loss_block;  // input lost before this block (-1: none)
    double loss;     // how much, s
};

TEST(CaptureClock, FollowsTheCaptureDespiteLateDeliveriesDriftAndLosses) {
    const std::vector<Case> cases = {
        {"steady", 0.0, 0.0, 0.0, -1, 0.0},
        {"jitter", 0.0, 0.005, 0.0, -1, 0.0},
        {"jitter and spikes", 0.0, 0.005, 0.040, -1, 0.0},
        {"fast sample clock", -0.001, 0.005, 0.040, -1, 0.0},
        {"slow sample clock", 0.001, 0.005, 0.040, -1, 0.0},
        {"lost input", 0.0, 0.005, 0.040, 600, 0.150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> jitter(0.0, c.jitter);
        CaptureClock clock(RATE);
        double truth = 1000.0, last = 0.0, worst = 0.0, worst_measured = 0.0, measured_prev = 0.0;
        int measured_back = 0;
        for (int k = 0; k < 3000; ++k) {
            const bool lost = k == c.loss_block;
            if (lost) truth += c.loss;
            double delay = MIN_DELAY + (c.jitter > 0 ? jitter(rng) : 0.0);
            if (c.spike > 0 && k % 37 == 36) delay += c.spike;
            const double measured = truth + delay;
            const double t = clock.stamp(measured, FRAMES, lost);
            if (k > 0) {
                ASSERT_GT(t - last, 0.25 * BLOCK) << "block " << k;
                if (measured <= measured_prev) ++measured_back;
            }
            // Settled: 100 blocks after the start or a loss.
            const bool settled = k >= 100 && (c.loss_block < 0 || k < c.loss_block || k >= c.loss_block + 100);
            if (settled) {
                worst = std::max(worst, std::abs(t - truth - MIN_DELAY));
                worst_measured = std::max(worst_measured, std::abs(measured - truth - MIN_DELAY));
            }
            last = t;
            measured_prev = measured;
            truth += BLOCK * (1.0 + c.drift);
        }
        std::printf("[ clock    ] %-18s worst error %.2f ms (measured: %.2f ms, %d steps back)\n", c.name, 1e3 * worst,
                    1e3 * worst_measured, measured_back);
        EXPECT_LE(worst, 0.003);  // the raw measures are off by up to 5 ms, and 45 ms at a spike
        if (c.spike > 0) {
            EXPECT_GT(measured_back, 0);  // the measures alone would have stepped back
        }
    }
}

TEST(CaptureClock, ALossFlaggedOnTheFirstBlockAfterItDatesThatBlockAtOnce) {
    CaptureClock clock(RATE);
    double t = 0.0;
    for (int k = 0; k < 50; ++k) t = clock.stamp(10.0 + k * BLOCK, FRAMES, false);
    EXPECT_NEAR(t, 10.0 + 49 * BLOCK, 1e-9);
    EXPECT_NEAR(clock.stamp(12.0, FRAMES, true), 12.0, 1e-9);
    EXPECT_NEAR(clock.stamp(12.0 + BLOCK, FRAMES, false), 12.0 + BLOCK, 1e-9);
}

}  // namespace
}  // namespace ritmora::audio
