// Fast adaptation on the short window and stuck-state recovery.

#include <gtest/gtest.h>

#include <vector>

#include "engine/adaptation.h"
#include "engine/octave.h"

namespace ritmora::engine {
namespace {

using H = OctaveSelector;
using Outcome = FastAdaptOutcome;

constexpr std::size_t SHORT_RING = 689;  // 4 s at 172.27 frames/s

TEST(RefineAdaptation, NonHarmonicJumpCommitsAtSecondConfirmation) {
    TempoAdaptation a(SHORT_RING);
    FastAdaptResult r = a.evaluate_reading(132.0, 120.0, H::H_BASE);  // ratio 1.1
    EXPECT_EQ(r.outcome, Outcome::Counting);
    EXPECT_FALSE(r.harmonic);
    EXPECT_EQ(r.required, 2);
    EXPECT_EQ(a.fast_adapt_count(), 1);
    EXPECT_EQ(a.fast_adapt_cand(), 132.0);
    r = a.evaluate_reading(133.0, 120.0, H::H_BASE);  // within 5 % of the candidate
    EXPECT_EQ(r.outcome, Outcome::Commit);
    EXPECT_EQ(r.bpm_fast, 133.0);
    EXPECT_EQ(a.fast_adapt_count(), 0);
    EXPECT_EQ(a.fast_adapt_cand(), 0.0);
}

TEST(RefineAdaptation, HarmonicJumpCommitsAtSixthConfirmation) {
    TempoAdaptation a(SHORT_RING);
    for (int i = 1; i <= 5; ++i) {
        const FastAdaptResult r = a.evaluate_reading(144.0, 120.0, H::H_BASE);  // ratio 1.2, near 1.25
        ASSERT_EQ(r.outcome, Outcome::Counting) << "reading " << i;
        EXPECT_TRUE(r.harmonic);
        EXPECT_EQ(r.required, 6);
        EXPECT_EQ(a.fast_adapt_count(), i);
    }
    EXPECT_EQ(a.evaluate_reading(144.0, 120.0, H::H_BASE).outcome, Outcome::Commit);
}

TEST(RefineAdaptation, ReadingWithinJumpAgreesAndDropsCandidate) {
    TempoAdaptation a(SHORT_RING);
    a.evaluate_reading(132.0, 120.0, H::H_BASE);
    ASSERT_EQ(a.fast_adapt_cand(), 132.0);
    EXPECT_EQ(a.evaluate_reading(128.0, 120.0, H::H_BASE).outcome, Outcome::Agrees);  // 6.7 %
    EXPECT_EQ(a.fast_adapt_count(), 0);
    EXPECT_EQ(a.fast_adapt_cand(), 0.0);
    // The next 132 starts a new count.
    EXPECT_EQ(a.evaluate_reading(132.0, 120.0, H::H_BASE).outcome, Outcome::Counting);
}

TEST(RefineAdaptation, ReferenceFollowsCommittedOctave) {
    TempoAdaptation a(SHORT_RING);
    // Half-lag correction committed, estimate 160: the uncorrected short window reads 80.
    EXPECT_EQ(a.evaluate_reading(80.0, 160.0, H::H_DIV2).outcome, Outcome::Agrees);
    EXPECT_EQ(a.evaluate_reading(320.0, 160.0, H::H_MUL2).outcome, Outcome::Agrees);
    EXPECT_EQ(a.evaluate_reading(160.0, 120.0, H::H_R43).outcome, Outcome::Agrees);
    // Close to the estimate itself but not to the octave reference: nothing changes.
    a.evaluate_reading(100.0, 160.0, H::H_BASE);
    ASSERT_EQ(a.fast_adapt_count(), 1);
    const FastAdaptResult r = a.evaluate_reading(165.0, 160.0, H::H_DIV2);
    EXPECT_EQ(r.outcome, Outcome::NearEstimate);
    EXPECT_EQ(a.fast_adapt_count(), 1);
    EXPECT_EQ(a.fast_adapt_cand(), 100.0);
}

TEST(RefineAdaptation, AlternatingCandidatesNeverCommit) {
    TempoAdaptation a(SHORT_RING);
    for (int i = 0; i < 10; ++i) {
        const double bpm = i % 2 ? 108.0 : 132.0;  // ratios 0.9 and 1.1, 22 % apart
        EXPECT_EQ(a.evaluate_reading(bpm, 120.0, H::H_BASE).outcome, Outcome::Counting);
        EXPECT_EQ(a.fast_adapt_count(), 1);
    }
}

TEST(RefineAdaptation, HarmonicBands) {
    TempoAdaptation a(SHORT_RING);
    struct Case {
        double ratio;
        bool harmonic;
    };
    const Case cases[] = {{0.45, true}, {0.7, true},  {0.85, true}, {0.9, false}, {1.1, false}, {1.2, true},
                          {1.7, true},  {1.8, false}, {1.95, true}, {2.1, false}, {0.3, false}};
    for (const Case& c : cases) EXPECT_EQ(a.is_harmonic(c.ratio), c.harmonic) << c.ratio;
}

// Scores of a short window: flat 1.0 with a peak at `peak_lag` and its two neighbours.
std::vector<double> peaked_scores(int lo, int hi, int peak_lag, double left, double peak, double right) {
    std::vector<double> s(static_cast<std::size_t>(hi - lo + 1), 1.0);
    s[static_cast<std::size_t>(peak_lag - lo - 1)] = left;
    s[static_cast<std::size_t>(peak_lag - lo)] = peak;
    s[static_cast<std::size_t>(peak_lag - lo + 1)] = right;
    return s;
}

TEST(RefineAdaptation, ScoresGiveInterpolatedTempo) {
    constexpr double fr = 172.265625;
    TempoAdaptation a(SHORT_RING);
    const auto s = peaked_scores(51, 172, 78, 8.0, 10.0, 6.0);
    const FastAdaptResult r = a.evaluate_scores(s, 51, fr, 60.0, 200.0, 120.0, H::H_BASE);
    const double lag = 78.0 + 0.5 * (8.0 - 6.0) / (8.0 - 20.0 + 6.0);
    EXPECT_NEAR(r.bpm_fast, 60.0 * fr / lag, 1e-9);
    EXPECT_EQ(r.outcome, Outcome::Counting);
}

TEST(RefineAdaptation, WeakShortWindowNeitherConfirmsNorClears) {
    constexpr double fr = 172.265625;
    TempoAdaptation a(SHORT_RING);
    a.evaluate_reading(132.0, 120.0, H::H_BASE);
    // Largest score 3.4 times the median of 1.0.
    const auto weak = peaked_scores(51, 172, 78, 1.0, 3.4, 1.0);
    EXPECT_EQ(a.evaluate_scores(weak, 51, fr, 60.0, 200.0, 120.0, H::H_BASE).outcome, Outcome::NoReading);
    EXPECT_EQ(a.fast_adapt_count(), 1);
    EXPECT_EQ(a.fast_adapt_cand(), 132.0);
    // All scores negative: the median floor keeps the window from counting.
    std::vector<double> negative(122, -1.0);
    EXPECT_EQ(a.evaluate_scores(negative, 51, fr, 60.0, 200.0, 120.0, H::H_BASE).outcome, Outcome::NoReading);
    // 3.5 times the median is enough (an even count: median of the two middle values).
    const auto strong = peaked_scores(51, 172, 78, 1.0, 3.5, 1.0);
    EXPECT_NE(a.evaluate_scores(strong, 51, fr, 60.0, 200.0, 120.0, H::H_BASE).outcome, Outcome::NoReading);
}

TEST(RefineAdaptation, ShortWindowTempoIsClampedToRange) {
    TempoAdaptation a(SHORT_RING);
    const auto s = peaked_scores(20, 60, 21, 1.0, 10.0, 1.0);  // 60 * 100 / 21 = 285.7 BPM
    const FastAdaptResult r = a.evaluate_scores(s, 20, 100.0, 60.0, 200.0, 120.0, H::H_BASE);
    EXPECT_EQ(r.bpm_fast, 200.0);
}

TEST(RefineAdaptation, StuckRecoveryAtEighthConfidentDisagreement) {
    TempoAdaptation a(SHORT_RING);
    a.evaluate_reading(132.0, 120.0, H::H_BASE);  // a pending candidate
    for (int i = 1; i <= 7; ++i) {
        EXPECT_FALSE(a.stuck_check(150.0, false, 120.0, 0.8)) << "reading " << i;
        EXPECT_EQ(a.stuck_count(), i);
    }
    EXPECT_TRUE(a.stuck_check(150.0, false, 120.0, 0.8));
    EXPECT_EQ(a.stuck_count(), 0);
    EXPECT_EQ(a.fast_adapt_count(), 0);
    EXPECT_EQ(a.fast_adapt_cand(), 0.0);
    EXPECT_EQ(a.fast_adapt_cooldown(), 20);
    // The next 20 fast-adaptation runs only count down.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(a.consume_cooldown()) << i;
    EXPECT_FALSE(a.consume_cooldown());
}

TEST(RefineAdaptation, StuckCountRestartsOnAnyNonCountingReading) {
    struct Case {
        const char* name;
        double bpm;
        bool label;
        std::optional<double> estimate;
        double conf;
    };
    const Case breakers[] = {
        {"octave label", 150.0, true, 120.0, 0.9},
        {"confidence below 0.75", 150.0, false, 120.0, 0.7499},
        {"within 20 %", 140.0, false, 120.0, 0.9},
        {"no estimate", 150.0, false, std::nullopt, 0.9},
    };
    for (const Case& c : breakers) {
        TempoAdaptation a(SHORT_RING);
        for (int i = 0; i < 7; ++i) a.stuck_check(150.0, false, 120.0, 0.75);  // 0.75 counts
        ASSERT_EQ(a.stuck_count(), 7) << c.name;
        EXPECT_FALSE(a.stuck_check(c.bpm, c.label, c.estimate, c.conf)) << c.name;
        EXPECT_EQ(a.stuck_count(), 0) << c.name;
    }
}

TEST(RefineAdaptation, CommitClearsStuckCountAndResetClearsAll) {
    TempoAdaptation a(SHORT_RING);
    for (int i = 0; i < 3; ++i) a.stuck_check(90.0, false, 120.0, 0.9);
    ASSERT_EQ(a.stuck_count(), 3);
    a.evaluate_reading(132.0, 120.0, H::H_BASE);
    ASSERT_EQ(a.evaluate_reading(132.0, 120.0, H::H_BASE).outcome, Outcome::Commit);
    EXPECT_EQ(a.stuck_count(), 0);

    for (int i = 0; i < 8; ++i) a.stuck_check(90.0, false, 120.0, 0.9);
    a.evaluate_reading(132.0, 120.0, H::H_BASE);
    a.stuck_check(90.0, false, 120.0, 0.9);
    ASSERT_GT(a.fast_adapt_cooldown(), 0);
    a.reset();
    EXPECT_EQ(a.fast_adapt_cooldown(), 0);
    EXPECT_EQ(a.fast_adapt_count(), 0);
    EXPECT_EQ(a.fast_adapt_cand(), 0.0);
    EXPECT_EQ(a.stuck_count(), 0);
}

// After a half-lag commit the estimate walks from the raw tempo towards twice it; the ratio of
// the uncorrected short window to the walking estimate passes 0.89 ... 0.93, outside every
// harmonic band, where two readings commit back to the raw tempo.
TEST(RefineAdaptation, WalkingEstimateAfterOctaveCommitCommitsBackInTwo) {
    TempoAdaptation a(SHORT_RING);
    EXPECT_EQ(a.evaluate_reading(80.0, 88.0, H::H_DIV2).outcome, Outcome::Counting);
    const FastAdaptResult r = a.evaluate_reading(80.0, 89.0, H::H_DIV2);
    EXPECT_EQ(r.outcome, Outcome::Commit);
    EXPECT_FALSE(r.harmonic);
    // Further along the walk the ratio is harmonic and needs six.
    EXPECT_EQ(a.evaluate_reading(80.0, 120.0, H::H_DIV2).required, 6);
}

}  // namespace
}  // namespace ritmora::engine
