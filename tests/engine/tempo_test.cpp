// The tempo update driven directly with onset-strength values (no audio).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "engine/tempo.h"
#include "fixtures.h"

using namespace ritmora;
using namespace ritmora::engine;
using ritmora::test::pulse_value;
using ritmora::test::Recorded;
using ritmora::test::Recorder;

namespace {

constexpr double RATE = 44100.0;
constexpr int HOP = 256;

EngineParams first_design() {
    EngineParams p;
    p.mends = EngineMends::none();
    return p;
}

// A tracker at 44100 Hz with blocks of 256 (fr = 172.27, n = 2067, an update every 60 frames),
// with the stages as first designed.
class TrackerRig {
public:
    explicit TrackerRig(EngineParams p = first_design())
        : params_(p), callbacks_(rec.callbacks()), t(params_, callbacks_, status) {
        t.attach(std::make_unique<TempoBuffers>(derive_sizes(RATE, HOP)));
    }
    // One frame; returns true when it ran an update.
    bool push(double v) {
        ++rec.block;
        const bool due = t.push_odf(v);
        if (due) t.update();
        return due;
    }
    // Onset-strength pulses of the given tempo for `frames` frames (phase kept across calls).
    void pulses(double bpm, long frames) {
        const double period = 60.0 * fr() / bpm;
        for (long i = 0; i < frames; ++i, ++pulse_clock_) push(pulse_value(pulse_clock_, period));
    }
    void constant(double v, long frames) {
        for (long i = 0; i < frames; ++i) push(v);
    }
    // A slow wave whose autocorrelation has no beat-like peak.
    void slow_wave(long frames) {
        for (long i = 0; i < frames; ++i, ++wave_clock_)
            push(1.0 + std::sin(2.0 * std::numbers::pi * static_cast<double>(wave_clock_) / 3000.0));
    }
    // Frames until (and including) the next update.
    void until_update(double v = 0.0) {
        while (!push(v)) {
        }
    }
    double fr() const { return RATE / HOP; }
    long updates_in(long frames) const { return frames / 60; }

    EngineParams params_;
    Recorder rec;
    EngineCallbacks callbacks_;
    EngineStatus status;
    TempoTracker t;

private:
    long pulse_clock_ = 0, wave_clock_ = 0;
};

TEST(Emission, StepComparesWholeHundredths) {
    struct Case {
        std::optional<double> last;
        double now;
        bool due;
    };
    const Case cases[] = {
        {std::nullopt, 120.0, true}, {120.00, 120.04, false}, {120.00, 120.06, true},
        {120.06, 120.11, true},  // 0.05 exactly: the float difference 0.04999... must not lose it
        {120.11, 120.06, true},      {120.00, 119.96, false}, {99.99, 100.04, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.last ? *c.last : -1.0) << " -> " << c.now);
        std::optional<long long> last;
        if (c.last) last = to_hundredths(*c.last);
        EXPECT_EQ(emission_due(last, to_hundredths(c.now)), c.due);
    }
    EXPECT_EQ(to_hundredths(120.114999), 12011);
    EXPECT_EQ(to_hundredths(120.115001), 12012);
}

TEST(TempoUpdate, NoUpdateBeforeTheRingIsFull) {
    TrackerRig r;
    for (int f = 1; f < 2100; ++f) ASSERT_FALSE(r.push(1.0)) << f;
    EXPECT_TRUE(r.push(1.0));  // frame 2100: the first multiple of 60 not below 2067
    for (int f = 2101; f < 2160; ++f) ASSERT_FALSE(r.push(1.0));
    EXPECT_TRUE(r.push(1.0));
}

TEST(TempoUpdate, PulseTrainIsFoundAndCallbacksComeInOrder) {
    TrackerRig r;
    r.pulses(120.0, 2100);
    // The first update: confidence, score curve, acceptance, tempo.
    std::vector<std::string> kinds;
    for (const Recorded& e : r.rec.events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"conf", "curve", "acf", "bpm", "phase"}));
    ASSERT_TRUE(r.rec.events[3].value);
    EXPECT_NEAR(*r.rec.events[3].value, 120.0, 0.5);
    EXPECT_EQ(r.rec.events[2].text, "");
    EXPECT_GT(r.rec.events[0].a, 0.6);
    // The curve covers lags 51..172, tempi falling and limited to the range.
    const std::vector<double>& bpms = r.rec.events[1].list;
    ASSERT_EQ(bpms.size(), 122u);
    EXPECT_EQ(bpms.front(), 200.0);  // 60 fr / 51 = 202.7, limited
    EXPECT_NEAR(bpms.back(), 60.0 * r.fr() / 172.0, 1e-12);
    EXPECT_TRUE(std::is_sorted(bpms.rbegin(), bpms.rend()));
    // The first accepted reading of a fresh tracker: the estimate is the reading, variance 9.
    EXPECT_EQ(r.t.kalman().P, 9.0);
    EXPECT_EQ(r.t.history_size(), 1u);
}

TEST(TempoUpdate, FractionalTempiAreInterpolated) {
    for (double bpm : {93.7, 111.1, 128.75, 146.3}) {
        SCOPED_TRACE(bpm);
        TrackerRig r;
        r.pulses(bpm, 2100 + 60);
        const std::vector<double> b = r.rec.bpms();
        ASSERT_FALSE(b.empty());
        EXPECT_NEAR(b.back(), bpm, 0.5) << r.rec.bpms().size();
    }
}

TEST(TempoUpdate, SteadyReadingsAreNotRepeated) {
    TrackerRig r;
    r.pulses(120.0, 2100 + 60 * 20);
    const std::vector<double> b = r.rec.bpms();
    ASSERT_GE(b.size(), 1u);
    for (std::size_t i = 1; i < b.size(); ++i) EXPECT_GE(std::abs(to_hundredths(b[i]) - to_hundredths(b[i - 1])), 5);
}

TEST(TempoUpdate, FifteenReadingsWithoutAcceptanceReportNoTempo) {
    TrackerRig r;
    r.pulses(120.0, 2100 + 60 * 3);
    ASSERT_FALSE(r.rec.bpms().empty());
    const double reported = r.rec.bpms().back();
    // Replace the whole ring by a slow wave: held or rejected readings from then on.
    r.slow_wave(2160);
    bool reached = false;
    for (int u = 0; u < 40; ++u) {
        const std::size_t before = r.rec.events.size();
        r.slow_wave(60);  // one update
        bool absent = false, present = false;
        for (std::size_t i = before; i < r.rec.events.size(); ++i)
            if (r.rec.events[i].kind == "bpm") (r.rec.events[i].value ? present : absent) = true;
        const int count = r.t.no_beat_count();
        EXPECT_FALSE(present) << u;
        EXPECT_EQ(absent, count >= 15) << "update " << u << ", count " << count;
        reached = reached || count >= 15;
    }
    ASSERT_TRUE(reached);
    EXPECT_FALSE(r.t.last_emitted_bpm());
    // The first accepted reading afterwards is reported at once, whatever the last value sent was;
    // until then every update reports no tempo. (The short window of the slow wave may have moved
    // the estimate by a fast-adaptation commit, so the value itself is not compared.)
    r.rec.events.clear();
    r.pulses(120.0, 2160);
    const std::vector<Recorded> reports = r.rec.of("bpm");
    const auto first =
        std::find_if(reports.begin(), reports.end(), [](const Recorded& e) { return e.value.has_value(); });
    ASSERT_NE(first, reports.end());
    for (auto it = reports.begin(); it != first; ++it) EXPECT_FALSE(it->value);
    EXPECT_GT(*first->value, 0.0);
    (void)reported;
}

TEST(TempoUpdate, SilenceHoldsThenReportsNoTempoAndTheReturnResets) {
    TrackerRig r;
    r.pulses(120.0, 2100 + 60 * 5);
    // Digital silence: the ring still holds signal for 12 s, then the updates are silent.
    r.rec.events.clear();
    r.constant(0.0, 2067 + 60);
    ASSERT_GE(r.t.silence_count(), 1);
    const double estimate = *r.t.kalman().x;
    r.rec.events.clear();
    for (int u = 0; u < 20; ++u) r.until_update(0.0);
    // Silent updates call on_bpm only: the held estimate with one decimal, then no tempo.
    for (const Recorded& e : r.rec.events) EXPECT_EQ(e.kind, "bpm");
    const std::vector<Recorded> b = r.rec.of("bpm");
    ASSERT_EQ(b.size(), 20u);
    const double held = std::round(*r.t.kalman().x * 10.0) / 10.0;
    bool seen_absent = false;
    for (const Recorded& e : b) {
        if (e.value) {
            EXPECT_FALSE(seen_absent);
            EXPECT_EQ(*e.value, held);
        } else {
            seen_absent = true;
        }
    }
    EXPECT_TRUE(seen_absent);
    EXPECT_EQ(*r.t.kalman().x, estimate);  // silence leaves the estimate
    ASSERT_GE(r.t.silence_count(), 10);
    // The signal comes back: one update reports no tempo and zeroes the rings.
    r.rec.events.clear();
    const std::uint64_t ptr = r.t.odf_ptr();
    r.pulses(120.0, 60);
    ASSERT_EQ(r.rec.events.size(), 1u);
    EXPECT_EQ(r.rec.events[0].kind, "bpm");
    EXPECT_FALSE(r.rec.events[0].value);
    EXPECT_EQ(r.t.silence_count(), 0);
    EXPECT_EQ(r.t.odf_ptr(), ptr + 60);  // the frame count goes on
    EXPECT_EQ(*r.t.kalman().x, estimate);
    // Readings resume as the ring fills again.
    r.rec.events.clear();
    r.pulses(120.0, 2067);
    EXPECT_FALSE(r.rec.of("acf").empty());
    EXPECT_FALSE(r.rec.bpms().empty());
}

TEST(TempoUpdate, InertiaReplacesAJumpByTheHistoryMedian) {
    TrackerRig r;
    r.pulses(120.0, 2100 + 60 * 6);
    ASSERT_GE(r.t.history_size(), 4u);
    // A new tempo 25 % away fills the ring. Every accepted reading that jumps by more than 15 %
    // from the median of the newest four history values enters as that median. (Fast adaptation
    // also appends its commits to the history; those are not readings.)
    int replaced = 0;
    for (long u = 0; u < 2067 * 3 / 60; ++u) {
        std::array<double, 4> newest{};
        const std::size_t size = r.t.history_size();
        for (std::size_t i = 0; i < 4; ++i) newest[i] = r.t.history_at(size - 4 + i);
        std::sort(newest.begin(), newest.end());
        const double med = 0.5 * (newest[1] + newest[2]);
        const std::size_t changes = r.rec.of("change").size();
        const std::size_t acfs = r.rec.of("acf").size();
        r.pulses(150.0, 60);
        if (r.rec.of("change").size() != changes || r.rec.of("acf").size() == acfs) continue;
        if (!r.rec.of("acf").back().text.empty()) continue;
        const double added = r.t.history_at(r.t.history_size() - 1);
        if (added == med)
            ++replaced;
        else
            EXPECT_LE(std::abs(added / med - 1.0), 0.15) << u;
    }
    EXPECT_GT(replaced, 0);
    // The readings are accepted, not rejected.
    EXPECT_EQ(r.t.no_beat_count(), 0);
}

TEST(TempoUpdate, TapGuideNarrowsTheScoredRange) {
    TrackerRig r;
    r.pulses(120.0, 2100);
    r.t.inject_prior(120.0);
    r.rec.events.clear();
    r.pulses(120.0, 60);
    const std::vector<Recorded> curve = r.rec.of("curve");
    ASSERT_EQ(curve.size(), 1u);
    EXPECT_EQ(curve[0].list.size(), 19u);  // lags 78..96
    EXPECT_NEAR(curve[0].list.front(), 60.0 * r.fr() / 78.0, 1e-9);
    EXPECT_NEAR(curve[0].list.back(), 60.0 * r.fr() / 96.0, 1e-9);
    // Cleared: the full range again.
    r.t.clear_tap_prior();
    r.rec.events.clear();
    r.pulses(120.0, 60);
    EXPECT_EQ(r.rec.of("curve")[0].list.size(), 122u);
}

TEST(TempoUpdate, EmptyLagRangeScoresNothing) {
    EngineParams p = first_design();
    p.preset.min_bpm = 150.0;
    p.preset.max_bpm = 100.0;
    TrackerRig r(p);
    r.pulses(120.0, 2100 + 60 * 20);
    EXPECT_TRUE(r.rec.events.empty());
    EXPECT_EQ(r.t.no_beat_count(), 0);
}

TEST(TempoUpdate, FlatWindowedRingIsRejected) {
    // Non-zero values only at the ring's oldest and newest positions, where the Hann window is 0:
    // not silent, but nothing is left after windowing.
    TrackerRig r;
    for (int f = 0; f < 2100; ++f) r.push((f == 2100 - 2067 || f == 2099) ? 1.0 : 0.0);
    const std::vector<Recorded> conf = r.rec.of("conf");
    ASSERT_EQ(conf.size(), 1u);
    EXPECT_EQ(r.rec.of("acf").size(), 1u);
    EXPECT_TRUE(r.rec.bpms().empty());
    EXPECT_EQ(r.t.no_beat_count(), 1);
    EXPECT_EQ(r.t.history_size(), 0u);
}

TEST(TempoUpdate, ConfidenceStaysInTheUnitRange) {
    TrackerRig r;
    for (int f = 0; f < 2100 + 60 * 30; ++f) r.push(std::fmod(f * 0.618034, 1.0));
    for (const Recorded& e : r.rec.of("conf")) {
        EXPECT_GE(e.a, 0.0);
        EXPECT_LE(e.a, 1.0);
    }
}

}  // namespace
