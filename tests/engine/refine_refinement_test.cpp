// DFT refinement of the tempo and the beat-grid fit with its blend.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "engine/refinement.h"
#include "refine_signals.h"

namespace ritmora::engine {
namespace {

using Bins = std::vector<std::complex<double>>;

// A spectrum whose only harmonic inside it is the first (fr = 100, n_fft = 10000: 0.01 Hz bins;
// 400 bins end below the second harmonic of the tempi used here).
constexpr double FR = 100.0;
constexpr int N_FFT = 10000;
Bins short_spectrum() { return Bins(400, {0.0, 0.0}); }

TEST(RefineDft, HarmonicPowerInterpolatesMagnitudesAndStopsAtSpectrumEnd) {
    DftRefiner r;
    Bins x(100, {1.0, 0.0});
    // f = 0.25 Hz at fr 100, n_fft 1000: bins 2.5, 5, 7.5, 10, ...; 8 harmonics fit.
    double all = 0.0;
    for (int m = 1; m <= 8; ++m) all += 1.0 / m;
    EXPECT_NEAR(r.harmonic_power(0.25, x, 1000, 100.0), all, 1e-12);
    // f = 3 Hz: bins 30, 60, 90, 120: the fourth leaves the spectrum, and so do all after it.
    EXPECT_NEAR(r.harmonic_power(3.0, x, 1000, 100.0), 1.0 + 0.5 + 1.0 / 3.0, 1e-12);
    // Bin 98 is the last whose pair (98, 99) lies inside.
    EXPECT_NEAR(r.harmonic_power(9.8, x, 1000, 100.0), 1.0, 1e-12);
    EXPECT_EQ(r.harmonic_power(9.9, x, 1000, 100.0), 0.0);

    Bins y(100, {0.0, 0.0});
    y[10] = {1.0, 0.0};
    y[11] = {0.0, 3.0};                                                      // magnitude 3
    EXPECT_NEAR(r.harmonic_power(1.025, y, 1000, 100.0), 1.5 * 1.5, 1e-12);  // bin 10.25
    EXPECT_EQ(r.harmonic_power(-0.1, y, 1000, 100.0), 0.0);
}

TEST(RefineDft, MovesTowardsTheSpectralPeak) {
    // A triangular magnitude peak at bin 334 (3.34 Hz = 200.4 BPM), coarse tempo 0.06 BPM below.
    Bins x = short_spectrum();
    x[334] = {1.0, 0.0};
    DftRefiner r;
    const double coarse = 60.0 * 3.339;
    const double refined = r.refine(coarse, x, N_FFT, FR, 60.0, 250.0);
    EXPECT_GT(refined, coarse);
    EXPECT_LT(std::abs(refined - 200.4), std::abs(coarse - 200.4));
}

TEST(RefineDft, StepPointingAboveRangeReturnsCoarseTempo) {
    Bins x = short_spectrum();
    x[334] = {1.0, 0.0};
    DftRefiner r;
    const double coarse = 60.0 * 3.339;  // the range ends here
    EXPECT_DOUBLE_EQ(r.refine(coarse, x, N_FFT, FR, 60.0, coarse), coarse);
}

TEST(RefineDft, FirstStepBeyondMaxDeltaReturnsCoarseTempo) {
    // Magnitude rising linearly with frequency: the parabola through the probes has its vertex at
    // 0 Hz, the step is limited to 4 probe spacings (1.2 BPM), more than 0.8 BPM.
    Bins x = short_spectrum();
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = {static_cast<double>(j), 0.0};
    DftRefiner r;
    EXPECT_EQ(r.refine(120.0, x, N_FFT, FR, 60.0, 200.0), 120.0);
}

TEST(RefineDft, StepsAreLimitedTo1p2Then0p3Then0p075Bpm) {
    Bins x = short_spectrum();
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = {static_cast<double>(j), 0.0};
    DftRefineOptions wide;
    wide.max_delta_bpm = 2.0;  // let every limited step through
    DftRefiner r(wide);
    EXPECT_NEAR(r.refine(120.0, x, N_FFT, FR, 60.0, 200.0), 120.0 - 1.2 - 0.3 - 0.075, 1e-9);
}

TEST(RefineDft, FlatSpectrumKeepsCoarseTempoWithinRange) {
    Bins x = short_spectrum();
    DftRefiner r;
    EXPECT_EQ(r.refine(120.0, x, N_FFT, FR, 60.0, 200.0), 120.0);
    EXPECT_EQ(r.refine(210.0, x, N_FFT, FR, 60.0, 200.0), 200.0);
}

TEST(RefineDft, PulseTrainReadingsStayNearTrueTempo) {
    // 12 s rings at 172.27 frames/s; coarse readings up to 0.4 BPM off the pulse tempo.
    constexpr double fr = 172.265625;
    constexpr int n = 2067, n_fft = 4158;
    DftRefiner r;
    for (double true_bpm : {120.0, 121.3, 127.0}) {
        const auto x = test::ring_spectrum(test::pulse_ring(n, 60.0 * fr / true_bpm, 7.0), n_fft);
        for (double off = -0.4; off <= 0.41; off += 0.1) {
            const double coarse = true_bpm + off;
            const double refined = r.refine(coarse, x, n_fft, fr, 60.0, 200.0);
            EXPECT_LE(std::abs(refined - coarse), 0.8) << coarse;
            EXPECT_LE(std::abs(refined - true_bpm), 0.45) << coarse;
        }
    }
}

constexpr double T0 = 1.7e9;  // wall-clock seconds

void fill(BeatGrid& g, int count, double period, std::initializer_list<int> missing = {}) {
    for (int i = 0, k = 0; i < count; ++k) {
        if (std::find(missing.begin(), missing.end(), k) != missing.end()) continue;
        g.record(T0 + k * period);
        ++i;
    }
}

TEST(RefineBeatGrid, FifteenTimesGiveNoGridTempo) {
    BeatGrid g;
    fill(g, 15, 0.5);
    EXPECT_FALSE(g.fit_bpm(60.0, 200.0));
    EXPECT_EQ(g.smoothed_bpm(120.3, 60.0, 200.0), 120.3);
    EXPECT_EQ(g.last_delta(), -1.0);
    EXPECT_FALSE(g.active());
    EXPECT_EQ(g.beats(), 15);
}

TEST(RefineBeatGrid, MissingBeatGetsItsOwnIndex) {
    BeatGrid g;
    fill(g, 20, 0.5, {9});  // one interval of 1.0 s
    const auto bpm = g.fit_bpm(60.0, 200.0);
    ASSERT_TRUE(bpm);
    EXPECT_NEAR(*bpm, 120.0, 1e-9);
}

TEST(RefineBeatGrid, OffGridOnsetIsDownWeighted) {
    BeatGrid g;
    const double period = 60.0 / 123.4;
    for (int k = 0; k < 40; ++k) {
        const double jitter = (k % 3 - 1) * 0.002 + (k == 38 ? 0.09 : 0.0);
        g.record(T0 + k * period + jitter);
    }
    const auto bpm = g.fit_bpm(60.0, 200.0);
    ASSERT_TRUE(bpm);
    EXPECT_NEAR(*bpm, 123.4, 0.01);  // an unweighted fit is 0.08 BPM off
}

TEST(RefineBeatGrid, ImplausibleMedianIntervalGivesNoTempo) {
    for (double period : {0.14, 2.1}) {
        BeatGrid g;
        fill(g, 20, period);
        EXPECT_FALSE(g.fit_bpm(30.0, 500.0)) << period;
    }
    BeatGrid g;
    fill(g, 20, 0.2);  // 300 BPM, limited to the range
    EXPECT_NEAR(*g.fit_bpm(60.0, 200.0), 200.0, 1e-12);
}

TEST(RefineBeatGrid, BlendPullsWithinHalfBpm) {
    struct Case {
        std::optional<double> grid;
        double smoothed;
        bool active;
        double delta;
    };
    const Case cases[] = {
        {120.25, 120.0875, true, 0.25},                                 // w = 0.35
        {119.75, 119.9125, true, 0.25},     {120.5, 120.0, true, 0.5},  // w = 0
        {120.6, 120.0, false, 0.6},         {120.0, 120.0, true, 0.0},  // w = 0.7 of nothing
        {std::nullopt, 120.0, false, -1.0},
    };
    for (const Case& c : cases) {
        BeatGrid g;
        const double s = g.blend(120.0, c.grid);
        const std::string name = c.grid ? std::to_string(*c.grid) : "absent";
        EXPECT_NEAR(s, c.smoothed, 1e-9) << name;
        EXPECT_EQ(g.active(), c.active) << name;
        EXPECT_NEAR(g.last_delta(), c.delta, 1e-9) << name;
    }
    // A grid that moves away clears the flag it set before.
    BeatGrid g;
    g.blend(120.0, 120.1);
    ASSERT_TRUE(g.active());
    g.blend(120.0, std::nullopt);
    EXPECT_FALSE(g.active());
}

TEST(RefineBeatGrid, SmoothedTempoFromRecordedGrid) {
    BeatGrid g;
    fill(g, 32, 60.0 / 120.25);
    EXPECT_NEAR(g.smoothed_bpm(120.0, 60.0, 200.0), 120.0875, 1e-6);
    EXPECT_TRUE(g.active());
    EXPECT_NEAR(g.last_delta(), 0.25, 1e-6);
}

TEST(RefineBeatGrid, KeepsNewestEightyTimes) {
    BeatGrid g;
    for (int k = 0; k < 100; ++k) g.record(T0 + k * 0.5);
    EXPECT_EQ(g.size(), 80u);
    EXPECT_EQ(g.beats(), 80);
    EXPECT_EQ(g.time_at(0), T0 + 20 * 0.5);
    EXPECT_EQ(g.time_at(79), T0 + 99 * 0.5);
    EXPECT_NEAR(*g.fit_bpm(60.0, 200.0), 120.0, 1e-9);
    g.clear();
    EXPECT_EQ(g.size(), 0u);
    EXPECT_EQ(g.beats(), 0);
    EXPECT_FALSE(g.active());
    EXPECT_EQ(g.last_delta(), -1.0);
}

TEST(RefineBeatGrid, OnsetGateAtThirtyPercentOfPeriod) {
    struct Case {
        double after;
        bool recorded;
    };
    // Estimate 120 BPM, T = 0.5 s.
    for (const Case& c : {Case{1.14, true}, Case{1.16, false}, Case{0.3, false}, Case{0.5, true}}) {
        BeatGrid g;
        ASSERT_TRUE(g.offer_onset(T0, 120.0));  // an empty grid takes any onset
        EXPECT_EQ(g.offer_onset(T0 + c.after, 120.0), c.recorded) << c.after;
        EXPECT_EQ(g.beats(), c.recorded ? 2 : 1);
    }
    BeatGrid g;
    EXPECT_FALSE(g.offer_onset(T0, std::nullopt));
    EXPECT_EQ(g.size(), 0u);
    // A rejected onset does not move the grid.
    ASSERT_TRUE(g.offer_onset(T0, 120.0));
    ASSERT_FALSE(g.offer_onset(T0 + 0.3, 120.0));
    EXPECT_TRUE(g.offer_onset(T0 + 1.0, 120.0));
}

}  // namespace
}  // namespace ritmora::engine
