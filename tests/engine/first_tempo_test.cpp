// The first tempo's metrical choice: on a few seconds of a beat with its off-beat eighths, the
// beat's family wins over the dotted and triplet readings of it, and clearly enough to overrule
// a filter that holds one of them; the filter's belief, and the high bands' off-beats, settle only
// what the onsets leave open; the reading is refined on the whole sound.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/first_tempo.h"

using namespace ritmora::engine;
using namespace ritmora::engine::first_tempo_consts;

namespace {

constexpr double FR = 44100.0 / 256.0;

// Onset strength of `secs` of a beat at `bpm` whose eighths between the beats are weaker, each
// onset decaying over a few frames, on a small floor; the ring's next write goes to its end.
std::vector<double> beat_with_eighths(double bpm, double secs) {
    std::vector<double> r(static_cast<std::size_t>(secs * FR), 0.01);
    const double beat = 60.0 * FR / bpm;
    for (int k = 0; k * beat * 0.5 < static_cast<double>(r.size()); ++k) {
        const double height = k % 2 == 0 ? 1.0 : 0.45;
        const auto at = static_cast<std::size_t>(k * beat * 0.5 + 2.5);
        for (std::size_t j = 0; j < 4 && at + j < r.size(); ++j)
            r[at + j] += height * std::exp(-1.2 * static_cast<double>(j));
    }
    return r;
}

TEST(FirstTempo, TheBeatsFamilyWinsOverItsDottedAndTripletReadings) {
    struct Case {
        double bpm;
        double held;  // the filter's tempo, a metrical relative outside the beat's octaves
    } cases[] = {{72.0, 72.0 * 4.0 / 3.0}, {96.0, 96.0 * 1.5},    {110.0, 110.0 * 2.0 / 3.0},
                 {128.0, 128.0 * 0.75},    {150.0, 150.0 * 0.75}, {175.0, 175.0 * 2.0 / 3.0}};
    // The relatives of the strongest peaks, or of many weaker ones as well (a wide range): the
    // weaker peaks' readings must not outweigh the beat's, nor take its lead.
    const struct {
        std::size_t peaks;
        double lead;
    } searches[] = {{PEAKS, MIN_LEAD}, {WIDE_PEAKS, WIDE_MIN_LEAD}};
    for (const auto& s : searches) {
        for (const Case& c : cases) {
            const std::vector<double> ring = beat_with_eighths(c.bpm, 2.8);
            FirstTempoChoice choice(FR);
            const double chosen =
                choice.choose(ring, ring.size(), ring.size(), 60.0, 200.0, 120.0, c.held, nullptr, {}, s.peaks);
            EXPECT_TRUE(FirstTempoChoice::same_family(chosen, c.bpm))
                << c.bpm << " BPM, " << s.peaks << " peaks: chose " << chosen;
            EXPECT_GE(choice.lead_over(c.held), s.lead) << c.bpm << " BPM over " << c.held << ", " << s.peaks;
            EXPECT_EQ(choice.lead_over(chosen), 0.0) << c.bpm << " BPM";
        }
    }
}

TEST(FirstTempo, ReadsOnlyTheSoundHeardWithinTheNewestSeconds) {
    // Silence, then a beat at 100 BPM: only the newest `filled` values count, at most MAX_SECS of
    // them, in a ring that has wrapped.
    std::vector<double> ring(2067, 0.0);
    const std::vector<double> beat = beat_with_eighths(100.0, 4.0);
    const std::uint64_t ptr = 5000;
    for (std::size_t i = 0; i < beat.size(); ++i) ring[(ptr - beat.size() + i) % ring.size()] = beat[i];
    FirstTempoChoice choice(FR);
    const double chosen = choice.choose(ring, ptr, beat.size(), 60.0, 200.0, 120.0, 100.0);
    EXPECT_TRUE(FirstTempoChoice::same_family(chosen, 100.0)) << chosen;
    EXPECT_NEAR(chosen / 100.0, std::round(chosen / 100.0 * 2.0) / 2.0, 0.03) << "precise: " << chosen;
}

TEST(FirstTempo, GivesNoChoiceWithoutEnoughSound) {
    const std::vector<double> flat(600, 0.2);
    const std::vector<double> beat = beat_with_eighths(120.0, 2.8);
    FirstTempoChoice choice(FR);
    EXPECT_EQ(choice.choose(flat, flat.size(), flat.size(), 60.0, 200.0, 120.0, 120.0), 0.0) << "flat";
    EXPECT_EQ(choice.choose(beat, beat.size(), 5, 60.0, 200.0, 120.0, 120.0), 0.0) << "five values";
    EXPECT_EQ(choice.choose(beat, 3, beat.size(), 60.0, 200.0, 120.0, 120.0), 0.0) << "fewer written than filled";
    EXPECT_EQ(choice.choose(beat, beat.size(), beat.size(), 60.0, 200.0, 0.0, 120.0), 0.0) << "no prior";
}

// Two beats at once, each with its eighths: the onsets alone leave the choice between them open.
std::vector<double> two_beats(double a, double b, double secs) {
    std::vector<double> r = beat_with_eighths(a, secs);
    const std::vector<double> other = beat_with_eighths(b, secs);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] += other[i];
    return r;
}

TEST(FirstTempo, TheFiltersBeliefSettlesWhatTheOnsetsLeaveOpenAndNoMore) {
    struct Case {
        const char* what;
        std::vector<double> ring;
        double believed;  // the filter's narrow belief
        double family;    // the family chosen
    } cases[] = {
        {"open, belief at the slower", two_beats(90.0, 120.0, 2.8), 90.0, 90.0},
        {"open, belief at the faster", two_beats(90.0, 120.0, 2.8), 120.0, 120.0},
        {"open, belief at neither", two_beats(90.0, 120.0, 2.8), 160.0 * 1.1, 0.0},
        {"clear beat against a dotted belief", beat_with_eighths(128.0, 2.8), 128.0 * 0.75, 128.0},
        {"clear beat against a triplet belief", beat_with_eighths(96.0, 2.8), 96.0 * 1.5, 96.0},
    };
    for (const Case& c : cases) {
        TempoStateFilter belief;
        belief.set_range(60.0, 200.0);
        belief.seed(c.believed);
        FirstTempoChoice choice(FR);
        const double chosen =
            choice.choose(c.ring, c.ring.size(), c.ring.size(), 60.0, 200.0, 120.0, c.believed, &belief);
        if (c.family > 0.0)
            EXPECT_TRUE(FirstTempoChoice::same_family(chosen, c.family)) << c.what << ": chose " << chosen;
        else
            EXPECT_TRUE(FirstTempoChoice::same_family(chosen, 90.0) || FirstTempoChoice::same_family(chosen, 120.0))
                << c.what << ": chose " << chosen;
    }
}

TEST(FirstTempo, TheHighBandsOffBeatsSettleWhatTheOnsetsLeaveOpen) {
    // Two beats at once in the whole onset strength; the high bands carry one beat with its eighths,
    // or nothing that varies (then the choice is as without them).
    const std::vector<double> ring = two_beats(90.0, 120.0, 2.8);
    FirstTempoChoice plain(FR);
    const double without = plain.choose(ring, ring.size(), ring.size(), 60.0, 200.0, 120.0, 176.0);
    struct Case {
        const char* what;
        std::vector<double> high;
        double family;  // the family chosen (0: as without the high bands)
    } cases[] = {
        {"hats at the slower beat", beat_with_eighths(90.0, 2.8), 90.0},
        {"hats at the faster beat", beat_with_eighths(120.0, 2.8), 120.0},
        {"high bands flat", std::vector<double>(ring.size(), 0.3), 0.0},
        {"high bands shorter than the sound", beat_with_eighths(90.0, 1.0), 0.0},
    };
    for (const Case& c : cases) {
        FirstTempoChoice choice(FR);
        // The high ring's newest value lines up with the onset ring's.
        const double chosen = choice.choose(ring, ring.size(), ring.size(), 60.0, 200.0, 120.0, 176.0, nullptr, c.high);
        if (c.family > 0.0)
            EXPECT_TRUE(FirstTempoChoice::same_family(chosen, c.family)) << c.what << ": chose " << chosen;
        else
            EXPECT_EQ(chosen, without) << c.what;
    }
}

TEST(FirstTempo, TheReadingIsRefinedOnAllTheSoundHeard) {
    // A reading a little off the beat comes halfway to the harmonic score's peak over the whole
    // sound; one whose span holds no peak, or a choice that scored nothing, leaves it as it was.
    struct Case {
        double bpm;      // the beat
        double reading;  // relative to the beat
        bool moves;
    } cases[] = {{93.7, 1.03, true},   {93.7, 0.975, true},  {141.3, 1.02, true}, {141.3, 0.97, true},
                 {177.9, 1.015, true}, {120.0, 1.05, false}, {120.0, 0.95, false}};
    for (const Case& c : cases) {
        const std::vector<double> ring = beat_with_eighths(c.bpm, 2.8);
        FirstTempoChoice choice(FR);
        const double reading = c.bpm * c.reading;
        EXPECT_EQ(choice.refine(reading, 60.0, 200.0), reading) << "nothing scored yet";
        ASSERT_GT(choice.choose(ring, ring.size(), ring.size(), 60.0, 200.0, 120.0, c.bpm), 0.0);
        const double refined = choice.refine(reading, 60.0, 200.0);
        if (c.moves)
            EXPECT_NEAR(refined / c.bpm - 1.0, 0.5 * (c.reading - 1.0), 0.003) << c.bpm << " read at " << reading;
        else
            EXPECT_EQ(refined, reading) << c.bpm << " read at " << reading;
    }
    FirstTempoChoice choice(FR);
    const std::vector<double> flat(600, 0.2);
    choice.choose(flat, flat.size(), flat.size(), 60.0, 200.0, 120.0, 120.0);
    EXPECT_EQ(choice.refine(123.0, 60.0, 200.0), 123.0) << "flat";
}

TEST(FirstTempo, TiedOctavesGoToThePriorsWhenTheBeliefHoldsItToo) {
    // A beat at 80 in 60-200: 80 and 160 have the same readings, so the family's value ties.
    const std::vector<double> ring = beat_with_eighths(80.0, 2.8);
    FirstTempoChoice plain(FR);
    const double listed = plain.choose(ring, ring.size(), ring.size(), 60.0, 200.0, 120.0, 120.0);
    ASSERT_TRUE(FirstTempoChoice::same_family(listed, 80.0)) << listed;
    struct Case {
        const char* what;
        double believed;  // 0: no belief
        double prior;
        double octave;  // the octave that goes out (0: the listed one)
    } cases[] = {
        {"both at the faster", 160.0, 150.0, 160.0},
        {"both at the slower", 80.0, 90.0, 80.0},
        {"belief faster, prior slower", 160.0, 70.0, 0.0},
        {"belief slower, prior faster", 80.0, 170.0, 0.0},
        {"no belief", 0.0, 150.0, 0.0},
    };
    for (const Case& c : cases) {
        TempoStateFilter belief;
        belief.set_range(60.0, 200.0);
        if (c.believed > 0.0) belief.seed(c.believed);
        FirstTempoChoice with_tie(FR), without(FR);
        const TempoStateFilter* b = c.believed > 0.0 ? &belief : nullptr;
        const double untied = without.choose(ring, ring.size(), ring.size(), 60.0, 200.0, c.prior, 120.0, b);
        const double chosen =
            with_tie.choose(ring, ring.size(), ring.size(), 60.0, 200.0, c.prior, 120.0, b, {}, PEAKS, true);
        if (c.octave > 0.0)
            EXPECT_NEAR(chosen / c.octave, 1.0, FAMILY_TOL) << c.what << ": chose " << chosen;
        else
            EXPECT_EQ(chosen, untied) << c.what;
        EXPECT_EQ(with_tie.lead_over(chosen), 0.0) << c.what;
    }
}

TEST(FirstTempo, AFamilyIsATempoItsDoubleAndItsHalf) {
    struct Case {
        double a, b;
        bool same;
    } cases[] = {{120.0, 120.0, true},  {120.0, 240.0, true},  {120.0, 60.0, true},   {120.0, 122.0, true},
                 {120.0, 90.0, false},  {120.0, 160.0, false}, {120.0, 180.0, false}, {120.0, 80.0, false},
                 {120.0, 125.0, false}, {0.0, 120.0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(FirstTempoChoice::same_family(c.a, c.b), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(FirstTempoChoice::same_family(c.b, c.a), c.same) << c.b << " and " << c.a;
    }
}

}  // namespace
