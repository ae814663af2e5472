// The tempo-state filter: it holds a tempo against single contrary readings, moves straight to a
// tempo whose evidence persists, and re-seeds from the short window only on an unrelated tempo
// that keeps leading; in the tracker, a change of tempo is followed without a sweep.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "engine/tempo.h"
#include "engine/tempo_filter.h"
#include "fixtures.h"

using namespace ritmora;
using namespace ritmora::engine;

namespace {

constexpr double FR = 44100.0 / 256.0;
constexpr long LO = 25, HI = 180;  // lags of 57 to 413 BPM

// A harmonic-score curve with a bump at the beat lag and a smaller one at twice it.
std::vector<double> curve_for(double bpm, double second = 0.5) {
    std::vector<double> s(static_cast<std::size_t>(HI - LO + 1));
    const double lag = 60.0 * FR / bpm;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double l = static_cast<double>(LO) + static_cast<double>(i);
        s[i] = 0.1 + std::exp(-0.5 * std::pow((l - lag) / 1.5, 2)) +
               second * std::exp(-0.5 * std::pow((l - 2 * lag) / 2.0, 2));
    }
    return s;
}

bool near(double a, double b, double tol = 0.02) { return std::abs(a / b - 1.0) <= tol; }

TEST(TempoStateFilter, HoldsAgainstASingleReadingAndMovesStraightOnPersistentEvidence) {
    TempoStateFilter f;
    f.set_range(60.0, 200.0);
    EXPECT_FALSE(f.tempo());
    for (int i = 0; i < 10; ++i) f.observe(curve_for(120.0), LO, FR, 120.0);
    ASSERT_TRUE(f.tempo());
    EXPECT_TRUE(near(*f.tempo(), 120.0, 0.005)) << *f.tempo();
    f.observe(curve_for(170.0), LO, FR, 120.0);
    EXPECT_TRUE(near(*f.tempo(), 120.0)) << "one contrary reading moves nothing: " << *f.tempo();
    int updates = 0;
    while (!near(*f.tempo(), 170.0) && updates < 40) {
        f.observe(curve_for(170.0), LO, FR, 120.0);
        ++updates;
        EXPECT_TRUE(near(*f.tempo(), 120.0) || near(*f.tempo(), 170.0)) << "no tempo in between: " << *f.tempo();
    }
    EXPECT_TRUE(near(*f.tempo(), 170.0)) << *f.tempo();
    EXPECT_GT(updates, 1);
    f.reset();
    EXPECT_FALSE(f.tempo());
}

// Two tempi with equal evidence in one observation: the rival holds most of the best one's belief;
// one tempo observed again and again stands alone.
TEST(TempoStateFilter, RivalShareTellsAnAmbiguousBeliefFromAClearOne) {
    TempoStateFilter f;
    f.set_range(60.0, 200.0);
    EXPECT_EQ(f.rival_share(), 0.0) << "nothing observed";
    std::vector<double> two = curve_for(120.0, 0.0);
    const std::vector<double> other = curve_for(90.0, 0.0);
    for (std::size_t i = 0; i < two.size(); ++i) two[i] = std::max(two[i], other[i]);
    f.observe(two, LO, FR, 120.0);
    EXPECT_GT(f.rival_share(), 0.5);
    EXPECT_LE(f.rival_share(), 1.0);
    f.reset();
    for (int i = 0; i < 3; ++i) f.observe(curve_for(120.0, 0.0), LO, FR, 120.0);
    EXPECT_LT(f.rival_share(), 0.05);
}

// The belief near a tempo as a share of the most probable state's.
TEST(TempoStateFilter, ShareNearTellsHowMuchOfTheBeliefATempoKeeps) {
    TempoStateFilter f;
    f.set_range(60.0, 200.0);
    EXPECT_EQ(f.share_near(120.0, 0.02), 0.0) << "nothing observed";
    std::vector<double> two = curve_for(120.0, 0.0);
    const std::vector<double> other = curve_for(90.0, 0.0);
    for (std::size_t i = 0; i < two.size(); ++i) two[i] = std::max(two[i], other[i]);
    f.observe(two, LO, FR, 120.0);
    const double best = *f.tempo(), rival = near(best, 120.0) ? 90.0 : 120.0;
    EXPECT_DOUBLE_EQ(f.share_near(best, 0.02), 1.0);
    EXPECT_GT(f.share_near(rival, 0.02), 0.5) << "a split belief";
    EXPECT_LT(f.share_near(rival, 0.02), 1.0);
    EXPECT_LT(f.share_near(rival * 1.06, 0.02), f.share_near(rival, 0.02))
        << "the rival peak lies outside the tolerance";
    EXPECT_EQ(f.share_near(0.0, 0.02), 0.0);
    f.reset();
    for (int i = 0; i < 10; ++i) f.observe(curve_for(120.0, 0.0), LO, FR, 120.0);
    EXPECT_GT(f.share_near(121.0, 0.02), 0.9) << "the best state within the tolerance";
    EXPECT_LT(f.share_near(90.0, 0.02), 0.01) << "the belief has left it";
    EXPECT_LT(f.share_near(500.0, 0.02), 1e-12) << "outside the states";
}

TEST(TempoStateFilter, StatesSpanThePresetRange) {
    TempoStateFilter f;
    f.set_range(115.0, 145.0);
    ASSERT_GT(f.states(), 20u);
    EXPECT_NEAR(f.state_bpm(0), 115.0, 1e-9);
    EXPECT_LE(f.state_bpm(f.states() - 1), 145.0 + 1e-6);
    EXPECT_GT(f.state_bpm(f.states() - 1), 145.0 / 1.011);
    // A reading outside the range lands on the state nearest to it.
    for (int i = 0; i < 10; ++i) f.observe(curve_for(126.0), LO, FR, 126.0);
    EXPECT_TRUE(near(*f.tempo(), 126.0, 0.01)) << *f.tempo();
}

TEST(TempoStateFilter, CurveLongerThanTheStatesAtSmallBlocks) {
    // At 64-frame blocks the lag range holds more lags than there are states.
    constexpr double fr = 44100.0 / 64.0;
    const long lo = 200, hi = 700;
    std::vector<double> s(static_cast<std::size_t>(hi - lo + 1));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.1 +
               std::exp(-0.5 * std::pow((static_cast<double>(lo + static_cast<long>(i)) - 60.0 * fr / 132.0) / 4.0, 2));
    TempoStateFilter f;
    f.set_range(60.0, 200.0);
    ASSERT_GT(s.size(), tempo_filter_consts::MAX_STATES);
    for (int i = 0; i < 5; ++i) f.observe(s, lo, fr, 120.0);
    ASSERT_TRUE(f.tempo());
    EXPECT_TRUE(near(*f.tempo(), 132.0, 0.01)) << *f.tempo();
}

TEST(TempoStateFilter, MetricalRelatives) {
    struct Case {
        double bpm, of;
        bool related;
    } cases[] = {
        {120.0, 120.0, true}, {240.0, 120.0, true}, {60.5, 120.0, true}, {180.0, 120.0, true},
        {80.0, 120.0, true},  {160.0, 120.0, true}, {90.0, 120.0, true}, {130.0, 120.0, false},
        {142.0, 90.0, false}, {95.0, 135.0, false}, {0.0, 120.0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(TempoStateFilter::related(c.bpm, c.of), c.related) << c.bpm << " of " << c.of;
}

TEST(TempoStateFilter, ShortWindowReseedsOnlyOnAnUnrelatedLeadThatPersists) {
    using tempo_filter_consts::CHANGE_UPDATES;
    struct Case {
        const char* what;
        double short_bpm, lead;
        int updates;
        bool reseeds;
    } cases[] = {
        {"unrelated, leading, long enough", 142.0, 2.0, CHANGE_UPDATES, true},
        {"unrelated, leading, too short", 142.0, 2.0, CHANGE_UPDATES - 1, false},
        {"double the state", 180.0, 2.0, 3 * CHANGE_UPDATES, false},
        {"three halves of the state", 135.0, 2.0, 3 * CHANGE_UPDATES, false},
        {"unrelated, not leading", 142.0, 1.0, 3 * CHANGE_UPDATES, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempoStateFilter f;
        f.set_range(60.0, 200.0);
        for (int i = 0; i < 10; ++i) f.observe(curve_for(90.0), LO, FR, 120.0);
        bool reseeded = false;
        for (int i = 0; i < c.updates; ++i) reseeded = f.offer_short(c.short_bpm, c.lead, 1.0) || reseeded;
        EXPECT_EQ(reseeded, c.reseeds);
        EXPECT_TRUE(near(*f.tempo(), c.reseeds ? c.short_bpm : 90.0)) << *f.tempo();
    }
    // A run broken by one reading that does not lead starts again.
    TempoStateFilter f;
    f.set_range(60.0, 200.0);
    for (int i = 0; i < 10; ++i) f.observe(curve_for(90.0), LO, FR, 120.0);
    for (int i = 0; i < CHANGE_UPDATES - 1; ++i) EXPECT_FALSE(f.offer_short(142.0, 2.0, 1.0));
    EXPECT_FALSE(f.offer_short(142.0, 0.5, 1.0));
    EXPECT_FALSE(f.offer_short(142.0, 2.0, 1.0));
}

// A tracker at 44.1 kHz fed an onset-strength pulse train, with its reports recorded.
struct PulseTracker {
    EngineParams p;
    test::Recorder rec;
    EngineCallbacks cb = rec.callbacks();
    EngineStatus status;
    TempoTracker t{p, cb, status};
    long frame = 0;
    explicit PulseTracker(const EngineMends& mends = {}) : p(with_mends(mends)) {
        t.attach(std::make_unique<TempoBuffers>(derive_sizes(44100.0, 256)));
    }
    static EngineParams with_mends(const EngineMends& mends) {
        EngineParams e;
        e.mends = mends;
        return e;
    }
    void push(double value) {
        ++rec.block;
        ++frame;
        if (t.push_odf(value)) t.update();
    }
    void pulses(double bpm, double secs, double amp = 1.0) {
        for (long i = 0; i < static_cast<long>(secs * FR); ++i) push(amp * test::pulse_value(frame, 60.0 * FR / bpm));
    }
};

// The tracker on an onset-strength pulse train that changes from 100 to 140 BPM: every reported
// tempo lies at one of the two (it jumps, no sweep), and the new one is reached within a few
// seconds (the short window must show it, then lead for CHANGE_UPDATES updates).
TEST(TempoStateFilter, TrackerJumpsToANewTempoWithoutASweep) {
    PulseTracker r;
    ASSERT_TRUE(r.p.mends.tempo_filter);
    test::Recorder& rec = r.rec;
    auto pulses = [&](double bpm, double secs) { r.pulses(bpm, secs); };
    pulses(100.0, 20.0);
    const std::size_t before = rec.events.size();
    const long change_block = rec.block;
    pulses(140.0, 20.0);
    std::optional<double> last, relock_s;
    int between = 0;
    for (std::size_t i = before; i < rec.events.size(); ++i) {
        const test::Recorded& e = rec.events[i];
        if (e.kind != "bpm" || !e.value) continue;
        last = e.value;
        between += !near(*e.value, 100.0, 0.04) && !near(*e.value, 140.0, 0.04);
        if (!relock_s && near(*e.value, 140.0, 0.04)) relock_s = static_cast<double>(e.block - change_block) / FR;
    }
    ASSERT_TRUE(last);
    EXPECT_TRUE(near(*last, 140.0, 0.01)) << *last;
    EXPECT_EQ(between, 0);
    ASSERT_TRUE(relock_s);
    EXPECT_LT(*relock_s, 5.0);
}

// Silence before the music does not count as heard: the first tempo comes as soon after the
// music starts as without it.
TEST(TempoStateFilter, SilenceBeforeTheMusicDoesNotDelayOrSpoilTheFirstTempo) {
    std::optional<double> first_at[2], first_bpm[2];
    for (int lead : {0, 1}) {
        EngineParams p;
        test::Recorder rec;
        EngineCallbacks cb = rec.callbacks();
        EngineStatus status;
        TempoTracker t(p, cb, status);
        t.attach(std::make_unique<TempoBuffers>(derive_sizes(44100.0, 256)));
        const long silent = lead ? static_cast<long>(2.7 * FR) : 0;
        for (long i = 0; i < silent; ++i) {
            ++rec.block;
            if (t.push_odf(0.0)) t.update();
        }
        const double period = 60.0 * FR / 118.0;
        for (long i = 0; i < static_cast<long>(8.0 * FR); ++i) {
            ++rec.block;
            if (t.push_odf(test::pulse_value(i, period))) t.update();
        }
        for (const test::Recorded& e : rec.events)
            if (e.kind == "bpm" && e.value) {
                first_at[lead] = static_cast<double>(e.block - silent) / FR;
                first_bpm[lead] = e.value;
                break;
            }
        ASSERT_TRUE(first_at[lead]) << lead;
        EXPECT_LT(*first_at[lead], 3.0) << lead;
        EXPECT_TRUE(near(*first_bpm[lead], 118.0, 0.02)) << *first_bpm[lead];
    }
    EXPECT_NEAR(*first_at[1], *first_at[0], 0.4) << "within one update of each other";
}

// While the long ring fills, a jump of the estimate waits for the next update to bring it again:
// a change at 3 s from 100 to 140 BPM is followed exactly one update later than without the hold,
// and the tempo is the same afterwards.
TEST(TempoStateFilter, EarlyJumpFollowsOneUpdateLater) {
    std::optional<long> reached[2];
    std::optional<double> final_bpm[2];
    const DerivedSizes sizes = derive_sizes(44100.0, 256);
    for (bool hold : {false, true}) {
        EngineParams p;
        p.mends.early_jump_hold = hold;
        test::Recorder rec;
        EngineCallbacks cb = rec.callbacks();
        EngineStatus status;
        TempoTracker t(p, cb, status);
        t.attach(std::make_unique<TempoBuffers>(sizes));
        for (long i = 0; i < static_cast<long>(9.0 * FR); ++i) {
            ++rec.block;
            const double bpm = i < static_cast<long>(3.0 * FR) ? 100.0 : 140.0;
            if (t.push_odf(test::pulse_value(i, 60.0 * FR / bpm))) t.update();
        }
        for (const test::Recorded& e : rec.events)
            if (e.kind == "bpm" && e.value) {
                if (!reached[hold] && near(*e.value, 140.0, 0.04)) reached[hold] = e.block;
                final_bpm[hold] = e.value;
            }
        ASSERT_TRUE(reached[hold]) << hold;
        EXPECT_LT(*reached[hold], static_cast<long>(sizes.n)) << "within the early windows";
    }
    EXPECT_EQ(*reached[1] - *reached[0], static_cast<long>(sizes.update_every));
    EXPECT_NEAR(*final_bpm[1], *final_bpm[0], 0.5);
}

// After a detected change the long window holds the old music for seconds; the windows that
// follow the change cover the new music only, so the tempo does not fall back to the old one,
// even when the new music is quieter (without the change windows it does, once).
TEST(TempoStateFilter, AfterAChangeTheOldTempoDoesNotComeBack) {
    PulseTracker r;
    ASSERT_TRUE(r.p.mends.change_window);
    const test::Recorder& rec = r.rec;
    r.pulses(90.0, 20.0);
    const std::size_t before = rec.events.size();
    r.pulses(142.0, 16.0, 0.5);  // quieter than the old music
    bool reached = false;
    int back = 0;
    for (std::size_t i = before; i < rec.events.size(); ++i) {
        const test::Recorded& e = rec.events[i];
        if (e.kind != "bpm" || !e.value) continue;
        reached = reached || near(*e.value, 142.0, 0.04);
        back += reached && !near(*e.value, 142.0, 0.04);
    }
    EXPECT_TRUE(reached);
    EXPECT_EQ(back, 0);
}

// The first tempo of a pulse train that is plain goes out at the second update; of one whose
// evidence is split between two tempi (a train at 120 and one at 90 BPM, as strong), it waits
// for the last update before 3 s of sound; without that wait it goes out as early.
TEST(TempoStateFilter, AnAmbiguousFirstTempoWaits) {
    auto first_at = [](bool rival, bool split) {
        EngineMends m;
        m.first_tempo_rival = rival;
        m.first_tempo_by_deadline = false;  // it sends no first tempo before its deadline
        PulseTracker r(m);
        while (r.frame < static_cast<long>(6.0 * FR)) {
            const double v = test::pulse_value(r.frame, 60.0 * FR / 120.0);
            r.push(split ? std::max(v, test::pulse_value(r.frame, 60.0 * FR / 90.0)) : v);
        }
        for (const test::Recorded& e : r.rec.events)
            if (e.kind == "bpm" && e.value) return std::optional<double>(static_cast<double>(e.block) / FR);
        return std::optional<double>();
    };
    const std::optional<double> plain = first_at(true, false), split = first_at(true, true),
                                unchecked = first_at(false, true);
    ASSERT_TRUE(plain && split && unchecked);
    EXPECT_LT(*plain, 2.6);
    EXPECT_LT(*unchecked, 2.6);
    EXPECT_GT(*split, 2.6);
}

// With the deadline, the first tempo goes out at the last update before 3 s of sound, for a
// pulse train that is plain or split between two tempi; without it the plain train's goes out
// earlier, once two updates agree.
TEST(TempoStateFilter, TheFirstTempoGoesOutAtItsDeadline) {
    const double update_s = static_cast<double>(derive_sizes(44100.0, 256).update_every) / FR;
    const double last = tempo_consts::FIRST_BY_S;
    struct Case {
        double split_bpm;  // a second train as strong beside the one at 120 BPM, 0: none
        bool deadline;
        double from_s, to_s;  // the first tempo's time lies in [from_s, to_s]
    } cases[] = {
        {0.0, true, last - update_s, last}, {90.0, true, last - update_s, last}, {0.0, false, 0.0, last - update_s}};
    for (const Case& c : cases) {
        EngineMends m;
        m.first_tempo_by_deadline = c.deadline;
        PulseTracker r(m);
        while (r.frame < static_cast<long>(6.0 * FR)) {
            const double v = test::pulse_value(r.frame, 60.0 * FR / 120.0);
            r.push(c.split_bpm > 0.0 ? std::max(v, test::pulse_value(r.frame, 60.0 * FR / c.split_bpm)) : v);
        }
        std::optional<double> at, bpm;
        for (const test::Recorded& e : r.rec.events)
            if (e.kind == "bpm" && e.value) {
                at = static_cast<double>(e.block) / FR;
                bpm = e.value;
                break;
            }
        SCOPED_TRACE(testing::Message() << "split " << c.split_bpm << ", deadline " << c.deadline);
        ASSERT_TRUE(at);
        EXPECT_GE(*at, c.from_s);
        EXPECT_LE(*at, c.to_s);
        if (c.split_bpm == 0.0) {
            EXPECT_TRUE(near(*bpm, 120.0, 0.02)) << *bpm;
        }
    }
}

// A jump of the estimate by an octave must last before it is followed: music that halves its
// tempo at 4 s is followed seconds later than without that hold, and ends on the same tempo; a
// jump that is no octave is followed at the same update either way.
TEST(TempoStateFilter, AnOctaveJumpIsFollowedOnlyOnceItLasts) {
    struct Reached {
        std::optional<double> at, last;
    };
    auto reached = [](bool hold, double after) {
        EngineMends m;
        m.octave_jump_hold = hold;
        PulseTracker r(m);
        r.pulses(160.0, 4.0);
        r.pulses(after, 12.0);
        Reached out;
        for (const test::Recorded& e : r.rec.events)
            if (e.kind == "bpm" && e.value) {
                if (!out.at && near(*e.value, after, 0.04)) out.at = static_cast<double>(e.block) / FR;
                out.last = e.value;
            }
        return out;
    };
    const Reached held = reached(true, 80.0), free = reached(false, 80.0);
    ASSERT_TRUE(held.at && free.at);
    EXPECT_GT(*held.at - *free.at, 1.5);
    EXPECT_LT(*held.at - *free.at, tempo_consts::OCTAVE_JUMP_SECS + 0.5);
    EXPECT_NEAR(*held.last, *free.last, 0.5);
    const Reached other_held = reached(true, 112.0), other_free = reached(false, 112.0);
    ASSERT_TRUE(other_held.at && other_free.at);
    EXPECT_EQ(*other_held.at, *other_free.at);
}

// Music that steps from 100 BPM at 3 s: where the first update that moves the filter's tempo still
// leaves 100 a good share of the belief (a step to 140), the estimate follows one update later than
// without the hold; where the belief has left 100 at once (112, 131), at the same update. It ends
// on the same tempo either way.
TEST(TempoStateFilter, AJumpWaitsWhileTheEstimateKeepsItsShareOfTheBelief) {
    struct Case {
        double after;
        long later_updates;
    };
    const long update = static_cast<long>(derive_sizes(44100.0, 256).update_every);
    for (const Case& c : {Case{140.0, 1}, Case{112.0, 0}, Case{131.0, 0}}) {
        std::optional<long> reached[2];
        std::optional<double> last[2];
        for (bool hold : {false, true}) {
            EngineMends m;
            m.jump_rival_hold = hold;
            PulseTracker r(m);
            r.pulses(100.0, 3.0);
            r.pulses(c.after, 9.0);
            for (const test::Recorded& e : r.rec.events)
                if (e.kind == "bpm" && e.value) {
                    if (!reached[hold] && near(*e.value, c.after, 0.04)) reached[hold] = e.block;
                    last[hold] = e.value;
                }
            ASSERT_TRUE(reached[hold]) << c.after << " " << hold;
        }
        EXPECT_EQ(*reached[1] - *reached[0], c.later_updates * update) << c.after;
        EXPECT_NEAR(*last[1], *last[0], 0.5) << c.after;
    }
}

// Onsets of a 3+3+2 figure over two beats (at 0, 3/4 and 3/2 of a beat, the first accented): the
// autocorrelation reads the dotted pulse at 4/3 of the tempo, while a pulse train at the beat fits
// the accents best.
double dotted_figure(long frame, double bpm) {
    const double beat = 60.0 * FR / bpm, cycle = 2.0 * beat;
    const double phase = std::fmod(static_cast<double>(frame), cycle);
    double v = 0.0;
    for (const auto& [at, amp] : {std::pair{0.0, 1.0}, std::pair{0.75, 0.6}, std::pair{1.5, 0.6}})
        for (double shift : {-cycle, 0.0, cycle}) {
            const double d = (phase - at * beat - shift) / 1.2;
            v += amp * std::exp(-0.5 * d * d);
        }
    return v;
}

// The figure at 95 BPM: without the first tempo's own choice it first reads as 127, with it at
// the double of the beat; either way the pulse check has the beat once the 6 s window is scored,
// and it stays there.
TEST(TempoStateFilter, PulseCheckFindsTheBeatUnderADottedFigure) {
    for (bool choice : {false, true}) {
        EngineMends m;
        m.first_tempo_choice = choice;
        PulseTracker r(m);
        ASSERT_TRUE(r.p.mends.pulse_check);
        while (r.frame < static_cast<long>(16.0 * FR)) r.push(dotted_figure(r.frame, 95.0));
        std::optional<double> first, beat_at, last;
        for (const test::Recorded& e : r.rec.events)
            if (e.kind == "bpm" && e.value) {
                if (!first) first = e.value;
                if (!beat_at && near(*e.value, 95.0, 0.01)) beat_at = static_cast<double>(e.block) / FR;
                last = e.value;
            }
        ASSERT_TRUE(first && beat_at && last) << choice;
        EXPECT_TRUE(near(*first, 95.0 * (choice ? 2.0 : 4.0 / 3.0))) << choice << " " << *first;
        EXPECT_LT(*beat_at, 8.0) << choice;
        EXPECT_TRUE(near(*last, 95.0, 0.01)) << choice << " " << *last;
    }
}

}  // namespace
