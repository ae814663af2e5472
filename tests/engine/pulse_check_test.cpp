// The pulse-train check: the train at the beat fits beats better than a dotted or a triplet
// grouping of them, and the reported factor moves only on a lead that is clear and lasts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/pulse_check.h"
#include "test_support.h"
#include "timeline.h"

using namespace ritmora;
using namespace ritmora::engine;
using namespace ritmora::engine::pulse_check_consts;

namespace {

// Onset strength with a spike every `period` frames from `first`, on a small floor.
std::vector<double> spikes(std::size_t n, double period, double first = 3.0) {
    std::vector<double> r(n, 0.01);
    for (double t = first; t < static_cast<double>(n); t += period) r[static_cast<std::size_t>(t + 0.5)] = 1.0;
    return r;
}

TEST(PulseCheck, TheBeatTrainFitsBetterThanItsThreeRelatives) {
    const std::size_t n = 2000;
    const double beat = 86.0;  // 120 BPM at 172 frames per second
    const std::vector<double> ring = spikes(n, beat);
    const double at_beat = pulse_train_contrast(ring, n, n, beat);
    EXPECT_GT(at_beat, 0.9);
    struct Case {
        const char* name;
        double period;
    } cases[] = {{"x4/3 tempo", beat * 0.75}, {"x3/2 tempo", beat / 1.5}, {"x3/4 tempo", beat / 0.75}};
    for (const Case& c : cases) EXPECT_LT(pulse_train_contrast(ring, n, n, c.period), 0.6 * at_beat) << c.name;
}

TEST(PulseCheck, ReadsTheNewestValuesOfAWrappedRing) {
    // The ring's next write goes to ptr mod size: the newest n values end just before it.
    const std::size_t size = 600, n = 400;
    const std::vector<double> straight = spikes(size, 50.0);
    std::vector<double> ring(size);
    const std::uint64_t ptr = 1000;
    for (std::size_t i = 0; i < size; ++i) ring[(ptr - size + i) % size] = straight[i];
    EXPECT_NEAR(pulse_train_contrast(ring, ptr, n, 50.0), pulse_train_contrast(straight, size, n, 50.0), 1e-12);
    EXPECT_NEAR(newest_mean(ring, ptr, n), newest_mean(straight, size, n), 1e-12);
    double sum = 0.0;
    for (std::size_t i = size - n; i < size; ++i) sum += straight[i];
    EXPECT_NEAR(newest_mean(ring, ptr, n), sum / static_cast<double>(n), 1e-12);
}

// Onset strength without any pulse: seeded noise, the same on every run.
std::vector<double> noise(std::size_t n) {
    std::vector<double> r(n);
    std::uint32_t x = 12345u;
    for (double& v : r) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<double>(x >> 8) / static_cast<double>(1u << 24);
    }
    return r;
}

TEST(PulseCheck, ChanceFavoursTheSlowerTrainAndItsLevelTakesThatAway) {
    // On noise, the best phase of a slower train is higher than a faster one's: more phases are
    // tried over fewer pulses. Chance levels of the same size cancel that lead.
    const std::size_t n = 2000;
    const std::vector<double> ring = noise(n);
    const double mean = newest_mean(ring, n, n), spread = newest_spread(ring, n, n, mean);
    EXPECT_NEAR(spread, 1.0 / std::sqrt(12.0), 0.02);  // uniform on [0, 1)
    const double beat = 86.0, slower = beat / 0.75;
    const double raw_beat = pulse_train_contrast(ring, n, n, beat, mean);
    const double raw_slower = pulse_train_contrast(ring, n, n, slower, mean);
    EXPECT_GT(raw_slower, raw_beat);
    EXPECT_GT(chance_contrast(spread, slower, n), chance_contrast(spread, beat, n));
    // The expected best of `period` means of n / period values: the raw contrasts are of that size.
    for (double period : {beat, slower}) {
        const double chance = chance_contrast(spread, period, n);
        EXPECT_GT(pulse_train_contrast(ring, n, n, period, mean), 0.5 * chance) << period;
        EXPECT_LT(pulse_train_contrast(ring, n, n, period, mean), 1.5 * chance) << period;
    }
    // A real pulse stands far above its chance level.
    const std::vector<double> beats = spikes(n, beat);
    const double bm = newest_mean(beats, n, n);
    EXPECT_GT(pulse_train_contrast(beats, n, n, beat, bm),
              10.0 * chance_contrast(newest_spread(beats, n, n, bm), beat, n));
    // Nothing to take off without spread or values.
    EXPECT_EQ(chance_contrast(0.0, beat, n), 0.0);
    EXPECT_EQ(chance_contrast(0.3, beat, 0), 0.0);
    EXPECT_EQ(newest_spread(ring, 100, 500, mean), 0.0);  // fewer values written than asked
}

TEST(PulseCheck, ContrastIsThePlainPhaseByPhaseSumBitForBit) {
    // The best phase's mean over the pulses of each phase, taken one phase and one pulse after
    // another, against the function on noisy onset strength: periods with a phase count that is
    // a multiple of four or not, from one frame to long ones, on a wrapped ring.
    const std::size_t size = 2067, n = 2067;
    std::vector<double> ring(size);
    std::uint32_t s = 5;
    for (double& v : ring) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<double>(s >> 8) / 16777216.0;
    }
    const std::uint64_t ptr = 3 * size + 1234;
    auto plain = [&](double period, double mean) {
        const std::size_t start = static_cast<std::size_t>((ptr - n) % size);
        double best = -HUGE_VAL;
        for (std::size_t ph = 0; ph < static_cast<std::size_t>(std::ceil(period)); ++ph) {
            double sum = 0.0;
            int count = 0;
            for (double t = static_cast<double>(ph); t < static_cast<double>(n) - 0.5; t += period, ++count)
                sum += ring[(start + static_cast<std::size_t>(t + 0.5)) % size];
            if (count > 0) best = std::max(best, sum / count);
        }
        return std::max(best - mean, 0.0);
    };
    const double mean = newest_mean(ring, ptr, n);
    for (double period : {1.0, 1.5, 2.0, 3.0, 3.7, 4.0, 5.0, 7.25, 43.0, 64.5, 86.13, 114.84, 172.27, 1000.1}) {
        SCOPED_TRACE(period);
        EXPECT_EQ(pulse_train_contrast(ring, ptr, n, period, mean), plain(period, mean));
        EXPECT_EQ(pulse_train_contrast(ring, ptr, n, period, mean - 0.2), plain(period, mean - 0.2));
    }
}

TEST(PulseCheck, UnusableInputGivesNoContrast) {
    const std::vector<double> ring = spikes(500, 40.0);
    EXPECT_EQ(pulse_train_contrast(ring, 500, 500, 0.5), 0.0);    // period below a frame
    EXPECT_EQ(pulse_train_contrast(ring, 500, 500, 600.0), 0.0);  // longer than the window
    EXPECT_EQ(pulse_train_contrast(ring, 100, 500, 40.0), 0.0);   // fewer values written than asked
    EXPECT_EQ(pulse_train_contrast(std::vector<double>(500, 0.3), 500, 500, 40.0), 0.0);  // flat
}

TEST(PulseCheck, FactorMovesOnlyOnAClearLastingLead) {
    using C = std::array<double, FACTORS.size()>;
    const C plain = {1.0, 0.5, 0.5, 0.5};
    const C dotted = {1.0, 1.0 + 2.0 * MARGIN, 0.5, 0.5};  // x3/4 leads clearly
    const C close = {1.0, 1.0 + 0.5 * MARGIN, 0.5, 0.5};   // leads, not clearly
    MetricalCheck m;
    EXPECT_EQ(m.offer(120.0, plain), 1.0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(m.offer(120.0, close), 1.0);
    for (int i = 1; i < UPDATES; ++i) EXPECT_EQ(m.offer(120.0, dotted), 1.0) << i;
    EXPECT_EQ(m.offer(120.0, plain), 1.0) << "an interrupted lead starts again";
    for (int i = 1; i < UPDATES; ++i) m.offer(120.0, dotted);
    EXPECT_EQ(m.offer(120.0, dotted), 0.75);
    // Held against the factor 1 now by the same rule.
    EXPECT_EQ(m.offer(120.0, {1.2, 1.0, 0.5, 0.5}), 0.75);
    m.reset();
    EXPECT_EQ(m.factor(), 1.0);
}

TEST(PulseCheck, FilterTempoMovingKeepsTheReportedTempo) {
    using C = std::array<double, FACTORS.size()>;
    const C even = {1.0, 1.0, 1.0, 1.0};
    MetricalCheck m;
    for (int i = 0; i < UPDATES; ++i) m.offer(128.0, {1.0, 2.0, 0.5, 0.5});
    ASSERT_EQ(m.factor(), 0.75);  // reports 96
    // The filter itself moves to 96: factor 1 gives the same tempo.
    EXPECT_EQ(m.offer(96.0, even), 1.0);
    // It moves by 3/2 to 144: no factor gives 96, the factor returns to 1.
    for (int i = 0; i < UPDATES; ++i) m.offer(96.0, {1.0, 0.5, 2.0, 0.5});
    ASSERT_NEAR(m.factor(), 4.0 / 3.0, 1e-12);  // reports 128
    EXPECT_EQ(m.offer(96.0 * 1.5 * 1.5, even), 1.0);
    // Small drifts keep the factor.
    for (int i = 0; i < UPDATES; ++i) m.offer(120.0, {1.0, 0.5, 0.5, 2.0});
    ASSERT_EQ(m.factor(), 1.5);
    EXPECT_EQ(m.offer(121.0, even), 1.5);
}

TEST(PulseCheck, TwoThirdsOnlyByItsOwnLeadWhereAllowed) {
    using C = std::array<double, FACTORS.size()>;
    const C slower = {1.0, 0.5, 0.5, 0.5, 1.0 + 2.0 * MARGIN};  // x2/3 leads clearly
    const C even = {1.0, 1.0, 1.0, 1.0, 1.0};
    struct Case {
        const char* name;
        bool allowed;
        double after;  // the factor after a lasting lead of x2/3
    } cases[] = {{"not allowed", false, 1.0}, {"allowed", true, 2.0 / 3.0}};
    for (const Case& c : cases) {
        MetricalCheck m;
        m.allow_two_thirds(c.allowed);
        for (int i = 0; i < UPDATES; ++i) m.offer(142.0, slower);
        EXPECT_DOUBLE_EQ(m.factor(), c.after) << c.name;
    }
    // A filter's tempo that moves by 3/2 returns to factor 1, not to x2/3 that would keep the output.
    MetricalCheck m;
    m.allow_two_thirds(true);
    m.offer(95.0, even);
    EXPECT_EQ(m.offer(95.0 * 1.5, even), 1.0);
}

TEST(PulseCheck, AStartedFactorHoldsAndOctaveMovesWaitWhereBarred) {
    using C = std::array<double, FACTORS.size()>;
    const C dotted_half = {0.5, 1.0 + 2.0 * MARGIN, 0.5, 0.5};  // x3/4 leads clearly, an octave below x3/2
    struct Case {
        const char* name;
        bool octave_moves;
        double after;
    } cases[] = {{"octave moves allowed", true, 0.75}, {"octave moves barred", false, 1.5}};
    for (const Case& c : cases) {
        MetricalCheck m;
        m.allow_octave_moves(c.octave_moves);
        m.start(3, 83.0);  // x3/2: reports 124.5
        EXPECT_EQ(m.factor(), 1.5) << c.name;
        for (int i = 0; i < UPDATES; ++i) m.offer(83.0, dotted_half);
        EXPECT_EQ(m.factor(), c.after) << c.name;
    }
    // A started factor rebases like a chosen one when the filter's tempo moves.
    MetricalCheck m;
    m.start(1, 128.0);  // reports 96
    EXPECT_EQ(m.offer(96.0, {1.0, 1.0, 1.0, 1.0}), 1.0);
}

TEST(PulseCheck, AJumpHeldForItsRivalLeavesTheFactorAsItWas) {
    // A bossa at 48 kHz: the filter's belief wanders to 187 and 161 for a few updates, the jumps
    // wait for their rival and the output stays at 110. Without the mend the check rebases to the
    // state of those updates, so that the filter's return to 110 reads as a move by 2:3 and the
    // output goes to 165 for a second. (The smoothed rings of a fluttering onset strength also take
    // this clip off that path: they stay out of the comparison.)
    const std::filesystem::path clip = test::audio_dir() / "midi_bossa110.flac";
    if (test::audio_dir().empty() || !std::filesystem::exists(clip)) GTEST_SKIP() << "no audio clips";
    for (bool on : {true, false}) {
        analyze::Options o;
        o.rate = 48000.0;
        o.mends.pulse_hold_kept = on;
        o.mends.tempo_odf = false;
        const analyze::Timeline tl = analyze::analyze_file(clip, o);
        int away = 0;  // reports away from 110 once it was reached
        bool locked = false;
        for (const analyze::Event& e : tl.events) {
            if (e.kind != analyze::Event::Kind::Bpm || !e.value) continue;
            const bool right = std::abs(*e.value / 110.0 - 1.0) <= 0.04;
            locked = locked || right;
            away += locked && !right;
        }
        EXPECT_TRUE(locked);
        if (on) {
            EXPECT_EQ(away, 0);
        } else {
            EXPECT_GT(away, 0) << "without the mend";
        }
    }
}

}  // namespace
