// Predicted time of the next beat from the spectrum's phase.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "engine/beat_phase.h"
#include "refine_signals.h"

namespace ritmora::engine {
namespace {

using Bins = std::vector<std::complex<double>>;

// fr = 100 frames/s, a 12 s ring, n_fft = 2400: 120 BPM (2 Hz) falls exactly on bin 48.
constexpr double FR = 100.0;
constexpr int N = 1200;
constexpr int N_FFT = 2400;
constexpr double NOW = 1.7e9;

BeatPhaseInput input(const Bins& x, double bpm) { return {x, N, N_FFT, FR, bpm, NOW}; }

TEST(RefineBeatPhase, PhaseZeroPutsFirstBeatAtWindowStart) {
    Bins x(N_FFT / 2 + 1, {0.0, 0.0});
    x[48] = {2.0, 0.0};
    const auto beat = predict_next_beat(input(x, 120.0));
    ASSERT_TRUE(beat);
    // now - 12 s advanced by 24 periods of 0.5 s.
    EXPECT_NEAR(*beat, NOW, 1e-6);
}

TEST(RefineBeatPhase, MinusQuarterTurnPutsFirstBeatAQuarterPeriodLater) {
    Bins x(N_FFT / 2 + 1, {0.0, 0.0});
    x[48] = {0.0, -1.0};
    const auto beat = predict_next_beat(input(x, 120.0));
    ASSERT_TRUE(beat);
    EXPECT_NEAR(*beat, NOW + 0.125, 1e-6);
}

TEST(RefineBeatPhase, InterpolatesComplexSpectrumBetweenBins) {
    Bins x(N_FFT / 2 + 1, {0.0, 0.0});
    x[48] = {1.0, 0.0};
    x[49] = {0.0, 1.0};
    // 121.25 BPM: bin 48.5, X_f = 0.5 + 0.5i, phase pi/4: the first beat 7/8 of a period in.
    const double bpm = 121.25;
    const double period = 60.0 / bpm;
    const auto beat = predict_next_beat(input(x, bpm));
    ASSERT_TRUE(beat);
    const double first = NOW - 12.0 + 0.875 * period;
    const double beats_on = std::round((*beat - first) / period);
    EXPECT_NEAR(*beat, first + beats_on * period, 1e-6);
}

TEST(RefineBeatPhase, ResultLiesWithinOnePeriodAfterGrace) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> bpm_dist(60.0, 200.0), phase(-std::numbers::pi, std::numbers::pi);
    Bins x(N_FFT / 2 + 1);
    for (int trial = 0; trial < 500; ++trial) {
        for (auto& b : x) b = std::polar(1.0, phase(rng));
        const double bpm = bpm_dist(rng);
        const auto beat = predict_next_beat(input(x, bpm));
        ASSERT_TRUE(beat);
        EXPECT_GE(*beat, NOW - 0.02);
        EXPECT_LT(*beat, NOW - 0.02 + 60.0 / bpm);
    }
}

TEST(RefineBeatPhase, NoPredictionWhenBinPairLeavesSpectrum) {
    Bins x(49, {1.0, 0.0});  // bins 0 ... 48: the pair (48, 49) is not there
    EXPECT_FALSE(predict_next_beat(input(x, 120.0)));
    x.resize(50, {1.0, 0.0});
    EXPECT_TRUE(predict_next_beat(input(x, 120.0)));
    EXPECT_FALSE(predict_next_beat(input(x, 0.0)));
    EXPECT_FALSE(predict_next_beat(input(x, -120.0)));
    EXPECT_FALSE(predict_next_beat(input(x, std::nan(""))));
}

// The prediction counts from the ring positions as they are: the oldest value n / fr before now,
// no allowance for the delay of the analysis window, phase read at the fundamental only.
TEST(RefineBeatPhase, PulseTrainPredictedFromRingPositions) {
    // Pulses every 50 frames (120 BPM) from frame 10: 0.1 s after the window start.
    const auto x = test::ring_spectrum(test::pulse_ring(N, 50.0, 10.0), N_FFT);
    const auto beat = predict_next_beat(input(x, 120.0));
    ASSERT_TRUE(beat);
    EXPECT_NEAR(*beat, NOW + 0.1, 1e-3);
}

}  // namespace
}  // namespace ritmora::engine
