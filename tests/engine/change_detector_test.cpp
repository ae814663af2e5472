// The quick change detector: a new song at an unrelated tempo is found within a few seconds of
// the cut, while the same tempo, a metrical relative of it or a steady song never reads as a
// change; in the tracker it brings the new tempo sooner than the short window alone.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/bpm_engine.h"
#include "engine/change_detector.h"
#include "engine/tempo.h"
#include "fixtures.h"
#include "test_support.h"
#include "timeline.h"

using namespace ritmora;
using namespace ritmora::engine;
using namespace ritmora::engine::change_detector_consts;

namespace {

constexpr double FR = 44100.0 / 256.0;
constexpr long LO = 51, HI = 172;  // the lags of 60 to 200 BPM

bool near(double a, double b, double tol) { return std::abs(a / b - 1.0) <= tol; }

// One update as the tracker makes it: each window's change reading, then the confirmation.
std::optional<double> offer(ChangeDetector& d, std::span<const WindowScores> windows, double state) {
    std::vector<double> scratch(200), readings;
    for (const WindowScores& w : windows) {
        const std::optional<double> r = change_reading(w, FR, state, 60.0, 200.0, scratch);
        if (!r) return d.confirm({});
        readings.push_back(*r);
    }
    return d.confirm(readings);
}

// A score curve over LO..HI with a peak of height `peak` at the lag of `bpm` and a bump of
// height `bump` at the lag of `other`, on a floor that wavers by 0.05.
std::vector<double> curve(double bpm, double peak, double other = 0.0, double bump = 0.0) {
    std::vector<double> c(static_cast<std::size_t>(HI - LO + 1));
    for (std::size_t i = 0; i < c.size(); ++i) {
        const double lag = static_cast<double>(LO) + static_cast<double>(i);
        c[i] = -0.05 + 0.05 * std::sin(0.7 * lag);
        const double a = (lag - 60.0 * FR / bpm) / 1.5;
        c[i] += peak * std::exp(-0.5 * a * a);
        if (other > 0.0) {
            const double b = (lag - 60.0 * FR / other) / 1.5;
            c[i] += bump * std::exp(-0.5 * b * b);
        }
    }
    return c;
}

TEST(ChangeDetector, FiresOnAConfidentUnrelatedReadingThatLasts) {
    struct Case {
        const char* name;
        double first, second;  // the tempo each window reads
        double peak, bump;     // the peak's height, the bump's at the filter's tempo
        bool fires;
    } cases[] = {
        {"unrelated, the old tempo gone", 120.0, 120.0, 1.0, 0.0, true},
        {"the windows agree within the tolerance", 120.0, 123.0, 1.0, 0.0, true},
        {"the old tempo still heard", 120.0, 120.0, 1.0, 0.3, false},
        {"no clear peak", 120.0, 120.0, 0.04, 0.0, false},
        {"the windows disagree", 120.0, 165.0, 1.0, 0.0, false},
        {"double", 200.0, 200.0, 1.0, 0.0, false},
        {"three halves", 150.0, 150.0, 1.0, 0.0, false},
        {"three quarters", 75.0, 75.0, 1.0, 0.0, false},
        {"near the same tempo", 104.0, 104.0, 1.0, 0.0, false},
    };
    for (const Case& c : cases) {
        const double state = 100.0;  // the filter's tempo
        const std::vector<double> a = curve(c.first, c.peak, state, c.bump), b = curve(c.second, c.peak, state, c.bump);
        const std::array<WindowScores, 2> w{{{a, LO}, {b, LO}}};
        ChangeDetector d;
        std::optional<double> fired;
        int at = 0;
        for (int i = 1; i <= UPDATES + 2 && !fired; ++i) {
            fired = offer(d, w, state);
            at = i;
        }
        EXPECT_EQ(fired.has_value(), c.fires) << c.name;
        if (!fired) continue;
        EXPECT_EQ(at, UPDATES) << c.name;
        EXPECT_TRUE(near(*fired, c.second, 0.01)) << c.name << ": " << *fired;
    }
}

TEST(ChangeDetector, ARunBrokenBySilenceOrAnotherTempoStartsAgain) {
    const std::vector<double> at125 = curve(125.0, 1.0), at170 = curve(170.0, 1.0);
    const std::array<WindowScores, 2> change{{{at125, LO}, {at125, LO}}}, other{{{at170, LO}, {at170, LO}}};
    const std::array<WindowScores, 2> silent{{{{}, LO}, {at125, LO}}};
    ChangeDetector d;
    for (int i = 0; i < UPDATES - 1; ++i) EXPECT_FALSE(offer(d, change, 100.0));
    EXPECT_FALSE(offer(d, silent, 100.0));
    for (int i = 0; i < UPDATES - 1; ++i) EXPECT_FALSE(offer(d, change, 100.0));
    EXPECT_FALSE(offer(d, other, 100.0)) << "another tempo restarts the run";
    for (int i = 0; i < UPDATES - 2; ++i) EXPECT_FALSE(offer(d, other, 100.0));
    EXPECT_TRUE(offer(d, other, 100.0));
    EXPECT_FALSE(offer(d, change, 0.0)) << "no filter tempo yet";
}

TEST(ChangeDetector, TheFamilyRuleTakesReadingsAtMetricalRatiosAsOneChange) {
    using Update = std::array<double, 2>;  // the readings of the 2.5 s and the 3 s window
    struct Case {
        const char* name;
        std::vector<Update> updates;
        bool family;
        double prior;
        std::optional<double> fires;  // the new tempo after the last update
    } cases[] = {
        {"a break read at 140 and 187 by turns", {{140, 140}, {140, 187}, {187, 187}}, true, 120.0, 140.0},
        {"the same without the rule", {{140, 140}, {140, 187}, {187, 187}}, false, 120.0, std::nullopt},
        {"octaves by turns: the one nearer the prior", {{77.7, 77.7}, {77.7, 154.4}, {77.7, 77.7}}, true, 120.0, 154.4},
        {"no prior: the newest reading", {{140, 140}, {140, 187}, {187, 187}}, true, 0.0, 187.0},
        {"one tempo throughout", {{125, 125}, {125, 126}, {125, 125}}, true, 120.0, 125.0},
        {"readings at no metrical ratio", {{120, 120}, {120, 165}, {165, 165}}, true, 120.0, std::nullopt},
        {"a run shorter than needed", {{140, 187}, {187, 187}}, true, 120.0, std::nullopt},
    };
    for (const Case& c : cases) {
        ChangeDetector d(c.family);
        std::optional<double> fired;
        for (std::size_t i = 0; i < c.updates.size(); ++i) {
            fired = d.confirm(c.updates[i], c.prior);
            if (i + 1 < c.updates.size()) {
                ASSERT_FALSE(fired) << c.name << ": fired at update " << i + 1;
            }
        }
        ASSERT_EQ(fired.has_value(), c.fires.has_value()) << c.name;
        if (fired) {
            EXPECT_NEAR(*fired, *c.fires, 0.01) << c.name;
        }
    }
}

TEST(ChangeDetector, StateSupportPlacesTheFilterTempoBetweenMedianAndPeak) {
    struct Case {
        const char* name;
        std::vector<double> curve;
        double state;
        double lo, hi;  // the support lies within
    } cases[] = {
        {"gone", curve(150.0, 1.0), 100.0, -0.1, 0.1},
        {"faint", curve(150.0, 1.0, 100.0, 0.3), 100.0, 0.2, 0.4},
        {"still strong", curve(150.0, 1.0, 100.0, 0.8), 100.0, 0.7, 0.9},
        {"the peak itself", curve(150.0, 1.0), 150.0, 0.95, 1.0},
        {"outside the curve", curve(150.0, 1.0), 40.0, 0.0, 0.0},
        {"a flat curve", std::vector<double>(HI - LO + 1, 0.5), 100.0, 0.0, 0.0},
    };
    std::vector<double> scratch(200);
    for (const Case& c : cases) {
        const double s = state_support({c.curve, LO}, FR, c.state, scratch);
        EXPECT_GE(s, c.lo) << c.name;
        EXPECT_LE(s, c.hi) << c.name;
    }
}

TEST(ChangeDetector, AnEarlyRunGrowsOnLooseUpdatesAndFiresOnTheFirstFirmOne) {
    struct Case {
        const char* name;
        std::vector<bool> firm;  // per update, the windows all reading the same change
        int fires_at;            // the update that brings the change (0: none)
    } cases[] = {
        {"firm throughout", {true, true, true}, 3},
        {"loose, then firm", {false, false, true}, 3},
        {"loose for longer", {false, false, false, false, true}, 5},
        {"firm, then loose, then firm", {true, true, false, true}, 4},
        {"never firm", {false, false, false, false, false, false}, 0},
    };
    const std::array<double, 2> readings = {120.0, 120.0};
    for (const Case& c : cases) {
        ChangeDetector d;
        int at = 0;
        for (std::size_t i = 0; i < c.firm.size() && at == 0; ++i)
            if (d.confirm(readings, 0.0, c.firm[i])) at = static_cast<int>(i) + 1;
        EXPECT_EQ(at, c.fires_at) << c.name;
    }
}

TEST(ChangeDetector, AReadingStatesTheSupportItWasAllowed) {
    struct Case {
        const char* name;
        double bump;         // the filter's tempo in the window, over the peak of the new one
        double max_support;  // allowed
        bool reads;
    } cases[] = {
        {"gone", 0.0, MAX_SUPPORT, true},
        {"faint, the firm bound", 0.2, MAX_SUPPORT, false},
        {"faint, the early bound", 0.2, EARLY_SUPPORT, true},
        {"still strong, the early bound", 0.5, EARLY_SUPPORT, false},
    };
    std::vector<double> scratch(200);
    for (const Case& c : cases) {
        const std::vector<double> w = curve(120.0, 1.0, 100.0, c.bump);
        double support = -1.0;
        const std::optional<double> r =
            change_reading({w, LO}, FR, 100.0, 60.0, 200.0, scratch, c.max_support, &support);
        EXPECT_EQ(r.has_value(), c.reads) << c.name;
        EXPECT_NEAR(support, c.bump, 0.1) << c.name;
    }
}

// The tracker fed an onset-strength signal of 32 s (odf: frame -> value) whose change, if any,
// comes at 20 s: the time after 20 s of the first report within 4 % of `after`, and whether a
// change was announced.
struct Cut {
    std::optional<double> relock_s;
    std::size_t changes = 0;
    int off_after = 0;  // reports away from the new tempo once it was reached
    double last = 0.0;  // the last report
};
constexpr long CUT = static_cast<long>(20.0 * FR);
Cut play(const EngineMends& mends, const std::function<double(long)>& odf, double after) {
    EngineParams p;
    p.mends = mends;
    test::Recorder rec;
    EngineCallbacks cb = rec.callbacks();
    EngineStatus status;
    TempoTracker t(p, cb, status);
    t.attach(std::make_unique<TempoBuffers>(derive_sizes(44100.0, 256)));
    const long end = static_cast<long>(32.0 * FR);
    for (long i = 0; i < end; ++i) {
        ++rec.block;
        if (t.push_odf(odf(i))) t.update();
    }
    Cut c;
    c.changes = rec.of("change").size();
    for (const test::Recorded& e : rec.events) {
        if (e.kind != "bpm" || !e.value || e.block < CUT) continue;
        c.last = *e.value;
        if (!c.relock_s && near(*e.value, after, 0.04)) c.relock_s = static_cast<double>(e.block - CUT) / FR;
        c.off_after += c.relock_s && !near(*e.value, after, 0.04);
    }
    return c;
}

// A pulse train that cuts at 20 s from one tempo to another (in a new phase).
Cut play_cut(double before, double after, bool quick) {
    EngineMends m;
    m.quick_change = quick;
    const double pb = 60.0 * FR / before, pa = 60.0 * FR / after;
    return play(
        m, [&](long i) { return i < CUT ? test::pulse_value(i, pb) : test::pulse_value(i - CUT + 7, pa); }, after);
}

TEST(ChangeDetector, AFivePulseOverASteadyBeatIsNoChangeAndACutToItIs) {
    // From 20 s on, a pulse at 5:2 of the beat, about half as strong, joins it (as a ballad's
    // accompaniment can) and the short window reads it: while the beat keeps its support, that
    // is no change; a cut to that tempo still is one.
    const double beat = 60.0 * FR / 67.0, five = 60.0 * FR / 167.5;
    const auto joined = [&](long i) {
        return test::pulse_value(i, beat) + (i < CUT ? 0.0 : 0.56 * test::pulse_value(i - CUT + 5, five));
    };
    const auto cut = [&](long i) {
        return i < CUT ? test::pulse_value(i, beat) : test::pulse_value(i - CUT + 5, five);
    };
    EngineMends without = EngineMends::all();
    without.change_support = false;
    const Cut held = play(EngineMends::all(), joined, 167.5);
    EXPECT_EQ(held.changes, 0u);
    EXPECT_FALSE(held.relock_s) << *held.relock_s;
    const Cut moved = play(without, joined, 167.5);
    EXPECT_EQ(moved.changes, 1u) << "without that mend the joined pulse reads as a change";
    const Cut followed = play(EngineMends::all(), cut, 167.5);
    EXPECT_EQ(followed.changes, 1u);
    ASSERT_TRUE(followed.relock_s);
    EXPECT_LT(*followed.relock_s, 4.0);
    EXPECT_EQ(followed.off_after, 0);
}

TEST(ChangeDetector, TrackerFollowsAnUnrelatedCutSoonerAndNoRelatedOne) {
    struct Case {
        const char* name;
        double before, after;
        bool change;
    } cases[] = {
        {"90 to 142", 90.0, 142.0, true},
        {"128 to 105", 128.0, 105.0, true},
        {"100 to 100, new phase", 100.0, 100.0, false},
        {"90 to 180", 90.0, 180.0, false},
        {"100 to 150", 100.0, 150.0, false},
        {"128 to 96", 128.0, 96.0, false},
    };
    for (const Case& c : cases) {
        const Cut quick = play_cut(c.before, c.after, true);
        if (!c.change) {
            EXPECT_EQ(quick.changes, 0u) << c.name;
            continue;
        }
        const Cut slow = play_cut(c.before, c.after, false);
        ASSERT_TRUE(quick.relock_s && slow.relock_s) << c.name;
        EXPECT_EQ(quick.changes, 1u) << c.name;
        EXPECT_EQ(quick.off_after, 0) << c.name;
        EXPECT_LT(*quick.relock_s, 3.0) << c.name;
        EXPECT_LT(*quick.relock_s, *slow.relock_s - 0.5) << c.name;
    }
}

TEST(ChangeDetector, ACutToOtherLoudnessIsFollowedSoonerByTheEarlyAndTheCutRun) {
    // The new music comes at `gain` times the old loudness: a change of loudness (a faster beat
    // as loud is louder on average, a slower one is not). The early run needs one; a passage at
    // the same tempo is no change. The cut run also needs the short window, half the old music
    // still, to read the new tempo: where it reads another, the run keeps its length.
    struct Case {
        const char* name;
        bool EngineMends::*mend;  // compared with it off
        double before, after, gain;
        bool sooner;
    } cases[] = {
        {"early: 128 to 105, half as loud", &EngineMends::change_early_run, 128.0, 105.0, 0.5, true},
        {"early: 128 to 105, as loud", &EngineMends::change_early_run, 128.0, 105.0, 1.0, false},
        {"early: 100, twice as loud", &EngineMends::change_early_run, 100.0, 100.0, 2.0, false},
        {"early: 100, half as loud", &EngineMends::change_early_run, 100.0, 100.0, 0.5, false},
        {"cut: 90 to 142, a third as loud", &EngineMends::change_cut_run, 90.0, 142.0, 0.33, true},
        {"cut: 128 to 105, a third as loud (the short window reads 71)", &EngineMends::change_cut_run, 128.0, 105.0,
         0.33, false},
        {"cut: 128 to 105, as loud", &EngineMends::change_cut_run, 128.0, 105.0, 1.0, false},
        {"cut: 100, a third as loud", &EngineMends::change_cut_run, 100.0, 100.0, 0.33, false},
    };
    for (const Case& c : cases) {
        EngineMends without = EngineMends::all();
        without.*c.mend = false;
        const double pb = 60.0 * FR / c.before, pa = 60.0 * FR / c.after;
        const auto odf = [&](long i) {
            return i < CUT ? test::pulse_value(i, pb) : c.gain * test::pulse_value(i - CUT + 7, pa);
        };
        const Cut with = play(EngineMends::all(), odf, c.after), off = play(without, odf, c.after);
        if (c.before == c.after) {
            EXPECT_EQ(with.changes, 0u) << c.name;
            continue;
        }
        ASSERT_TRUE(with.relock_s && off.relock_s) << c.name;
        EXPECT_EQ(with.changes, 1u) << c.name;
        EXPECT_EQ(with.off_after, 0) << c.name;
        if (c.sooner) {
            EXPECT_LT(*with.relock_s, *off.relock_s - 0.2) << c.name;
        } else {
            EXPECT_EQ(*with.relock_s, *off.relock_s) << c.name;
        }
    }
}

TEST(ChangeDetector, OnlyALongWindowThatHoldsTheOldTempoLetsARunFire) {
    // A solo trumpet's phrases over a slow preset: the short windows read other tempi now and then
    // while the long window holds the filter's tempo only loosely; that is no change. A cut from
    // tabla to house, where the long window still holds the old tempo, stays one.
    const std::filesystem::path dir = test::audio_dir();
    if (dir.empty() || !std::filesystem::exists(dir / "lr_trumpet90.flac")) GTEST_SKIP() << "no audio clips";
    TempoPreset slow;  // the ballad preset's range and prior
    slow.min_bpm = 50.0;
    slow.max_bpm = 105.0;
    slow.prior_bpm = 72.0;
    slow.div2_gate = 60.0;
    slow.mul2_gate = 105.0;
    struct Case {
        const char* file;
        TempoPreset preset;
        std::size_t with, without;  // changes announced with the mend and without it
    } cases[] = {
        {"lr_trumpet90.flac", slow, 0, 2},
        {"chg_tabla90_house142.flac", TempoPreset{}, 1, 1},
    };
    for (const Case& c : cases) {
        const test::AudioFile a = test::read_audio(dir / c.file);
        for (bool on : {true, false}) {
            EngineParams p;
            p.preset = c.preset;
            p.mends.change_long_held = on;
            p.mends.change_short_unheard = false;  // it also holds the trumpet's: this rule alone
            test::Recorder rec;
            test::SimFeed feed(a.rate, 256);
            BPMEngine e(p, rec.callbacks(), feed.clock());
            feed.feed(e, a.samples, a.channels);
            EXPECT_EQ(rec.of("change").size(), on ? c.with : c.without) << c.file << (on ? "" : ", without the mend");
        }
    }
}

TEST(ChangeDetector, TheShortWindowTakesNoTempoTheLongWindowAlreadyHolds) {
    // A figure at 196 lies faintly under a beat of 70 and comes to the fore at 20 s while the beat
    // goes on: the short window reads it, but the long window has held it all along, so it is no
    // change. The same figure after a cut, new to the long window, is one. The quick change is off
    // so that the short window alone decides.
    const double beat = 60.0 * FR / 70.0, figure = 60.0 * FR / 196.0;
    struct Case {
        const char* name;
        double under;  // the figure's height before 20 s
        double beat_after;
        std::size_t with, without;  // changes with the mend and without it
    } cases[] = {
        {"figure heard all along", 0.3, 1.0, 0, 1},
        {"figure after a cut", 0.0, 0.0, 1, 1},
    };
    for (const Case& c : cases) {
        const auto odf = [&](long i) {
            return i < CUT ? test::pulse_value(i, beat) + c.under * test::pulse_value(i, figure)
                           : c.beat_after * test::pulse_value(i, beat) + test::pulse_value(i, figure);
        };
        EngineMends with = EngineMends::all();
        with.quick_change = false;
        EngineMends without = with;
        without.change_short_unheard = false;
        EXPECT_EQ(play(with, odf, 196.0).changes, c.with) << c.name;
        EXPECT_EQ(play(without, odf, 196.0).changes, c.without) << c.name << ", without the mend";
    }
}

TEST(ChangeDetector, AChangeNeedsAClearPulseAtItsNewTempo) {
    // At 48 kHz the windows read a solo trumpet's phrases at 163 for a few updates, with no clear
    // pulse there: no change. A cut from tabla to house has one at its new tempo.
    const std::filesystem::path dir = test::audio_dir();
    if (dir.empty() || !std::filesystem::exists(dir / "lr_trumpet90.flac")) GTEST_SKIP() << "no audio clips";
    struct Case {
        const char* file;
        std::size_t with, without;  // changes with the mend and without it
    } cases[] = {
        {"lr_trumpet90.flac", 0, 1},
        {"chg_tabla90_house142.flac", 1, 1},
    };
    for (const Case& c : cases)
        for (bool on : {true, false}) {
            analyze::Options o;
            o.rate = 48000.0;
            o.mends.change_clear_pulse = on;
            std::size_t changes = 0;
            for (const analyze::Event& e : analyze::analyze_file(dir / c.file, o).events)
                changes += e.kind == analyze::Event::Kind::TempoChange;
            EXPECT_EQ(changes, on ? c.with : c.without) << c.file << (on ? "" : ", without the mend");
        }
}

TEST(ChangeDetector, AStepOfAFewPercentIsFollowedWithoutAChange) {
    // A beat that moves by less than the quick windows' tolerance at 20 s: the short window's
    // reading is the same beat a little off, and the filter's drift follows it without a change
    // (no window regrows, the beat phase goes on). A step beyond that tolerance stays a change.
    struct Case {
        const char* name;
        double after;
        std::size_t with, without;  // changes with the mend and without it
    } cases[] = {
        {"96 to 100.4", 100.4, 0, 1},
        {"96 to 108", 108.0, 1, 1},
    };
    const double pb = 60.0 * FR / 96.0;
    for (const Case& c : cases) {
        const double pa = 60.0 * FR / c.after;
        const auto odf = [&](long i) {
            return i < CUT ? test::pulse_value(i, pb) : test::pulse_value(i - CUT + 7, pa);
        };
        EngineMends without = EngineMends::all();
        without.change_short_apart = false;
        const Cut with = play(EngineMends::all(), odf, c.after), off = play(without, odf, c.after);
        EXPECT_EQ(with.changes, c.with) << c.name;
        EXPECT_EQ(off.changes, c.without) << c.name << ", without the mend";
        EXPECT_NEAR(with.last, c.after, 0.01 * c.after) << c.name;  // the output has followed
    }
}

}  // namespace
