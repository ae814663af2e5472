// The flutter of beating partials: found in a window of onset strength where it is, not in onsets,
// and gone from the conditioned onset strength, which keeps a pulse as one pulse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "engine/tempo_odf.h"

using namespace ritmora::engine;
using namespace ritmora::engine::tempo_odf_consts;

namespace {

constexpr double FR = 44100.0 / 256.0;
constexpr std::size_t N = 2064;  // 12 s

// The rises of two partials beating at `hz`, swelling and fading every `swell_s`.
std::vector<double> beating(double hz, double swell_s) {
    std::vector<double> r(N);
    for (std::size_t i = 0; i < N; ++i) {
        const double t = static_cast<double>(i) / FR;
        const double swell = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * t / swell_s);
        r[i] = swell * std::max(std::sin(2.0 * std::numbers::pi * hz * t), 0.0);
    }
    return r;
}

// Onsets every `period_s` that decay over a few frames.
std::vector<double> onsets(double period_s) {
    std::vector<double> r(N, 0.0);
    for (double t = 0.1; t * FR < static_cast<double>(N) - 8.0; t += period_s)
        for (std::size_t k = 0; k < 8; ++k)
            r[static_cast<std::size_t>(t * FR) + k] = std::exp(-0.8 * static_cast<double>(k));
    return r;
}

}  // namespace

TEST(TempoOdf, FlutterIsFoundInBeatingPartialsOnly) {
    struct Case {
        const char* name;
        std::vector<double> values;
        bool flutters;
    } cases[] = {
        {"partials beating at 25 Hz", beating(25.0, 1.5), true},
        {"partials beating at 20 Hz", beating(20.0, 0.8), true},
        {"onsets at 120 BPM", onsets(0.5), false},
        {"onsets at 200 BPM", onsets(0.3), false},
        {"sixteenths at 180 BPM", onsets(60.0 / 180.0 / 4.0), false},
        {"silence", std::vector<double>(N, 0.0), false},
    };
    TempoOdf odf(FR, N);
    for (const Case& c : cases) EXPECT_EQ(odf.flutter(c.values) >= FLUTTER_ON, c.flutters) << c.name;
}

TEST(TempoOdf, ConditioningTakesTheFlutterOffAndKeepsAPulse) {
    TempoOdf odf(FR, N);
    // A steady flutter: after the first second almost nothing is left of it.
    const std::vector<double> steady = beating(25.0, 1e9);
    double flutter_left = 0.0, peak_in = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        const double v = odf.step(steady[i] + 1.0);
        if (static_cast<double>(i) > FR) flutter_left = std::max(flutter_left, v);
        peak_in = std::max(peak_in, steady[i]);
    }
    EXPECT_LT(flutter_left, 0.1 * peak_in);

    // One onset after silence: one peak, the low-pass's delay after it.
    odf.reset();
    std::vector<double> out(200);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = odf.step(i == 50 ? 1.0 : 0.0);
    const auto peak = static_cast<std::size_t>(std::max_element(out.begin(), out.end()) - out.begin());
    EXPECT_GT(out[peak], 0.0);
    EXPECT_NEAR(static_cast<double>(peak - 50) / FR, TempoOdf::delay_s(), 2.0 / FR);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(out[i], 0.0);
}
