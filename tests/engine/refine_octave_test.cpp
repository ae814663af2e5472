// Octave hypothesis vote.

#include <gtest/gtest.h>

#include <vector>

#include "engine/octave.h"

namespace ritmora::engine {
namespace {

using H = OctaveSelector;

// 44100 Hz, blocks of 256: default lag range 51 ... 172, long ring 2067.
constexpr double FR = 172.265625;
constexpr int LO = 51;
constexpr int HI = 172;
constexpr int N = 2067;

struct Scores {
    std::vector<double> v = std::vector<double>(HI - LO + 1, 0.0);
    double& at(int lag) { return v[static_cast<std::size_t>(lag - LO)]; }
};

OctaveReading reading(const Scores& s, int peak_lag, double div2 = 90.0, double mul2 = 155.0) {
    return {static_cast<std::size_t>(peak_lag - LO), s.v, LO, N, FR, div2, mul2};
}

TEST(RefineOctave, LabelsAndFactors) {
    EXPECT_EQ(H::label(H::H_BASE), "");
    EXPECT_EQ(H::label(H::H_DIV2),
              "\xC3\xB7"
              "2");  // U+00F7
    EXPECT_EQ(H::label(H::H_MUL2),
              "\xC3\x97"
              "2");  // U+00D7
    EXPECT_EQ(H::label(H::H_R43), "4:3");
    EXPECT_EQ(H::label(7), "");
    EXPECT_EQ(H::factor(H::H_DIV2), 2.0);
    EXPECT_EQ(H::factor(H::H_MUL2), 0.5);
    EXPECT_EQ(H::factor(H::H_R43), 0.75);
    EXPECT_EQ(H::factor(H::H_BASE), 1.0);
}

TEST(RefineOctave, FullEvidenceCommitsAtTheThirdReadingNotTheSecond) {
    // 80 BPM raw peak (lag 129): half lag 64 in range, all base evidence goes to the half-lag
    // hypothesis; the 4:3 lag (172) scores 0, so the share is 1.
    Scores s;
    s.at(129) = 2.0;
    H sel;
    const double expected[] = {0.3, 0.51, 0.657};
    const int labels[] = {H::H_BASE, H::H_BASE, H::H_DIV2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sel.select(reading(s, 129)), labels[i]) << "reading " << i + 1;
        EXPECT_NEAR(sel.votes()[H::H_DIV2], expected[i], 1e-12);
        EXPECT_DOUBLE_EQ(sel.votes()[H::H_BASE], 0.0);
    }
    EXPECT_EQ(sel.active(), H::H_DIV2);
    EXPECT_EQ(sel.current_correction(), H::label(H::H_DIV2));
}

TEST(RefineOctave, HalfLagShareIsPeakOverPeakPlusFourThirdsScore) {
    Scores s;
    const double s0 = 3.0, s3 = 1.0;
    s.at(129) = s0;
    s.at(172) = s3;  // round(4 * 129 / 3) = 172
    H sel;
    sel.select(reading(s, 129));
    EXPECT_NEAR(sel.votes()[H::H_DIV2], 0.3 * s0 / (s0 + s3), 1e-12);
    EXPECT_NEAR(sel.votes()[H::H_R43], 0.3 * s3 / (s0 + s3), 1e-12);
    EXPECT_DOUBLE_EQ(sel.votes()[H::H_BASE], 0.0);
}

TEST(RefineOctave, PeakExactlyAtAGateMovesNoEvidence) {
    // fr = 1.5 * lag gives exactly 90 BPM; fr = lag * 155 / 60 exactly 155 BPM.
    struct Case {
        double fr;
        int lag;
        const char* name;
    };
    for (const Case& c : {Case{150.0, 100, "div2 gate"}, Case{155.0, 60, "mul2 gate"}}) {
        std::vector<double> scores(200, 0.0);
        scores[static_cast<std::size_t>(c.lag - 20)] = 1.0;
        H sel;
        OctaveReading r{static_cast<std::size_t>(c.lag - 20), scores, 20, 1000, c.fr, 90.0, 155.0};
        ASSERT_DOUBLE_EQ(60.0 * c.fr / c.lag, c.name[0] == 'd' ? 90.0 : 155.0);
        sel.select(r);
        EXPECT_NEAR(sel.votes()[H::H_BASE], 0.3, 1e-12) << c.name;
        EXPECT_DOUBLE_EQ(sel.votes()[H::H_DIV2], 0.0) << c.name;
        EXPECT_DOUBLE_EQ(sel.votes()[H::H_MUL2], 0.0) << c.name;
    }
}

TEST(RefineOctave, FastPeakAboveMulGateVotesForDoubleLag) {
    Scores s;
    s.at(60) = 1.0;  // 172.3 BPM, double lag 120 in range, 4:3 lag 80 scores 0
    H sel;
    for (int i = 0; i < 3; ++i) sel.select(reading(s, 60));
    EXPECT_EQ(sel.active(), H::H_MUL2);
    EXPECT_EQ(sel.select(reading(s, 60)), H::H_MUL2);
}

TEST(RefineOctave, NarrowTapRangeGathersOnlyBaseEvidence) {
    // A tap at 120 BPM narrows the range to 78 ... 96: no half, double or 4:3 lag in range.
    std::vector<double> scores(96 - 78 + 1, 0.5);
    H sel;
    for (int i = 0; i < 20; ++i) {
        OctaveReading r{80 - 78, scores, 78, N, FR, 200.0, 50.0};  // gates that would move evidence
        EXPECT_EQ(sel.select(r), H::H_BASE);
    }
    EXPECT_NEAR(sel.votes()[H::H_BASE], 1.0, 1e-3);
    EXPECT_DOUBLE_EQ(sel.votes()[H::H_DIV2], 0.0);
    EXPECT_DOUBLE_EQ(sel.votes()[H::H_MUL2], 0.0);
    EXPECT_DOUBLE_EQ(sel.votes()[H::H_R43], 0.0);
}

TEST(RefineOctave, NegativeFourThirdsScoreEntersUnchanged) {
    Scores s;
    s.at(90) = 1.0;    // 114.8 BPM: no gate
    s.at(120) = -0.5;  // 4:3 lag
    H sel;
    sel.select(reading(s, 90));
    // Shares 1 / 0.5 = 2 and -0.5 / 0.5 = -1.
    EXPECT_NEAR(sel.votes()[H::H_BASE], 0.6, 1e-12);
    EXPECT_NEAR(sel.votes()[H::H_R43], -0.3, 1e-12);
}

TEST(RefineOctave, NoEvidenceLeavesTheVote) {
    Scores s;  // all scores 0
    H sel;
    sel.set_state({0.2, 0.5, 0.1, 0.2}, H::H_BASE);
    sel.select(reading(s, 100));
    EXPECT_EQ(sel.votes()[H::H_DIV2], 0.5);
    EXPECT_EQ(sel.active(), H::H_BASE);
}

TEST(RefineOctave, CommittedCorrectionFallsBackWhenItsLagLeavesTheRange) {
    Scores s;
    s.at(86) = 1.0;  // 120 BPM: half lag 43 is below lo
    H sel;
    sel.set_state({0.1, 0.9, 0.0, 0.0}, H::H_DIV2);
    EXPECT_EQ(sel.select(reading(s, 86)), H::H_BASE);
    EXPECT_EQ(sel.active(), H::H_BASE);
    EXPECT_EQ(sel.current_correction(), "");
    // The fallback leaves the vote as this reading made it.
    EXPECT_NEAR(sel.votes()[H::H_DIV2], 0.63, 1e-12);
    EXPECT_NEAR(sel.votes()[H::H_BASE], 0.07 + 0.3, 1e-12);
    // Next reading: the half-lag hypothesis still leads the vote and takes over again when its
    // lag is in range.
    Scores slow;
    slow.at(129) = 1.0;
    EXPECT_EQ(sel.select(reading(slow, 129)), H::H_DIV2);
}

TEST(RefineOctave, LeadingHypothesisBelowThresholdDoesNotCommit) {
    Scores s;
    s.at(129) = 1.0;
    H sel;
    sel.set_state({0.5, 0.342, 0.0, 0.0}, H::H_BASE);  // after: div2 0.5394, base 0.35
    sel.select(reading(s, 129));
    EXPECT_LT(sel.votes()[H::H_DIV2], 0.54);
    EXPECT_GT(sel.votes()[H::H_DIV2], sel.votes()[H::H_BASE]);
    EXPECT_EQ(sel.active(), H::H_BASE);
}

TEST(RefineOctave, ResetClearsVoteAndCommit) {
    H sel;
    sel.set_state({0.1, 0.9, 0.0, 0.0}, H::H_DIV2);
    sel.reset();
    EXPECT_EQ(sel.active(), H::H_BASE);
    for (double v : sel.votes()) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace ritmora::engine
