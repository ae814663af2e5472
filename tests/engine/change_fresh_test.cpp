// A change read afresh at a cut: where the old music is gone and the newest windows read the old
// tempo's x4/3 or x3/4, a reading the old music also gave is taken for new music, and its tempo
// is chosen among its relatives by the newest onsets; one the old music never gave is the same
// family going on.
// Such a run is confirmed sooner once enough sound follows the cut (found at the step of level),
// and the new tempo is read on that sound alone.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/change_detector.h"
#include "engine/pulse_check.h"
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

// A score curve over LO..HI with a peak at the lag of `bpm` and a bump of height `bump` at the
// lag of `other`, on a floor that wavers by 0.05.
std::vector<double> curve(double bpm, double other, double bump) {
    std::vector<double> c(static_cast<std::size_t>(HI - LO + 1));
    for (std::size_t i = 0; i < c.size(); ++i) {
        const double lag = static_cast<double>(LO) + static_cast<double>(i);
        const double a = (lag - 60.0 * FR / bpm) / 1.5, b = (lag - 60.0 * FR / other) / 1.5;
        c[i] = -0.05 + 0.05 * std::sin(0.7 * lag) + std::exp(-0.5 * a * a) + bump * std::exp(-0.5 * b * b);
    }
    return c;
}

TEST(FreshChange, DottedRelativesAreTheFourThirdsAndThreeQuartersAlone) {
    struct Case {
        double bpm, of;
        bool dotted;
    } cases[] = {
        {133.3, 100.0, true},  {75.0, 100.0, true},   {138.0, 100.0, true},  // x4/3, x3/4, 3.5 % off
        {141.0, 100.0, false},                                               // 5.8 % off
        {150.0, 100.0, false}, {200.0, 100.0, false}, {100.0, 100.0, false},
        {120.0, 100.0, false}, {0.0, 100.0, false},   {133.3, 0.0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dotted_relative(c.bpm, c.of, UNRELATED_TOL), c.dotted) << c.bpm << " of " << c.of;
}

TEST(FreshChange, AReadingAtADottedRelativeSpeaksOnlyWhereAllowedAndTheOldTempoIsGone) {
    struct Case {
        const char* name;
        double peak_bpm;
        double bump;            // the filter's tempo (100) in the window
        double dotted_support;  // negative: not allowed
        bool reads;
    } cases[] = {
        {"x4/3, not allowed", 133.3, 0.0, -1.0, false},
        {"x4/3, the old tempo gone", 133.3, 0.0, MAX_SUPPORT, true},
        {"x3/4, the old tempo gone", 75.0, 0.0, MAX_SUPPORT, true},
        {"x4/3, the old tempo still heard", 133.3, 0.2, MAX_SUPPORT, false},
        {"x3/2 stays the same family", 150.0, 0.0, MAX_SUPPORT, false},
        {"double stays the same family", 200.0, 0.0, MAX_SUPPORT, false},
    };
    std::vector<double> scratch(200);
    for (const Case& c : cases) {
        const std::vector<double> w = curve(c.peak_bpm, 100.0, c.bump);
        const std::optional<double> r =
            change_reading({w, LO}, FR, 100.0, 60.0, 200.0, scratch, EARLY_SUPPORT, nullptr, c.dotted_support);
        EXPECT_EQ(r.has_value(), c.reads) << c.name;
        if (r) {
            EXPECT_NEAR(*r, c.peak_bpm, 1.0) << c.name;
        }
    }
}

TEST(FreshChange, TheCutIsFoundAtTheStepOfLevel) {
    // A ring of 1000 values, 1200 written: a wavering level that steps at `step` values from the
    // newest; the split is sought among the newest 700, between 50 and 300 from the newest.
    struct Case {
        const char* name;
        long step;     // 0: no step
        double after;  // the level after the step (1 before it)
        std::uint64_t written;
        long expected, tol;
    } cases[] = {
        {"louder", 150, 3.0, 1200, 150, 2},
        {"softer", 220, 0.4, 1200, 220, 2},
        {"nearer than sought", 20, 3.0, 1200, 50, 0},
        {"older than sought", 400, 3.0, 1200, 300, 0},
        {"too little written", 150, 3.0, 600, 300, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> ring(1000);
        for (std::uint64_t i = 0; i < c.written; ++i) {
            const bool after = static_cast<long>(c.written - i) <= c.step;
            ring[i % ring.size()] = (after ? c.after : 1.0) * (1.0 + 0.3 * std::sin(0.9 * static_cast<double>(i)));
        }
        const auto at = static_cast<long>(after_cut(ring, c.written, 700, 50, 300));
        EXPECT_LE(std::abs(at - c.expected), c.tol) << c.name << ": " << at;
    }
}

TEST(FreshChange, FollowingTheFilterKeepsTheReportedTempoWhereAFactorGivesIt) {
    using pulse_check_consts::FACTORS;
    MetricalCheck m;
    m.follow(120.0);  // nothing to keep yet
    EXPECT_EQ(m.factor(), 1.0);
    m.start(0, 91.6);
    m.follow(94.8);  // a drift: the factor stays and the drift is the new reference
    EXPECT_EQ(m.factor(), 1.0);
    m.follow(127.0);  // by 4/3 of 94.8 (within the rebase's tolerance): x3/4 keeps about 95
    EXPECT_EQ(m.factor(), FACTORS[1]);
    m.follow(128.0);
    EXPECT_EQ(m.factor(), FACTORS[1]);
    m.follow(200.0);  // no factor gives 96 from there
    EXPECT_EQ(m.factor(), 1.0);
}

// The engine's reports of a clip (resampled to `rate`) whose tempo changes at 20 s, with the mend
// on or off: how long after the change the first report within 4 % of `after` comes, how many
// reports of the next HELD_S are away from it, and how many changes were announced.
constexpr double HELD_S = 8.0;
struct Relock {
    std::optional<double> after_s;
    int away = 0;
    std::size_t changes = 0;
};
Relock relock(const std::filesystem::path& clip, double after, double rate, bool EngineMends::*mend, bool on) {
    analyze::Options o;
    o.mends.*mend = on;
    o.rate = rate;
    Relock r;
    for (const analyze::Event& e : analyze::analyze_file(clip, o).events) {
        r.changes += e.kind == analyze::Event::Kind::TempoChange;
        if (e.kind != analyze::Event::Kind::Bpm || !e.value || e.t < 20.0) continue;
        const bool right = std::abs(*e.value / after - 1.0) <= 0.04;
        if (!r.after_s && right) r.after_s = e.t - 20.0;
        r.away += r.after_s && e.t - 20.0 < *r.after_s + HELD_S && !right;
    }
    return r;
}

TEST(FreshChange, ACutWhoseWindowsReadTheOldTempoFamilyIsFollowedSooner) {
    // After the cut from 135 to 95 the newest windows read 181-184, 4:3 of the old tempo, which the
    // old music held too; the new tempo then holds while the filter moves to its x4/3. At 48 kHz the
    // third update's windows, all new music, have no clear peak: the run is confirmed on two, with
    // 2.2 s of sound after the cut. A tempo at an unrelated ratio (90 to 142) goes as before.
    const std::filesystem::path dir = test::audio_dir();
    if (dir.empty() || !std::filesystem::exists(dir / "chg_escape135_feelings95.flac"))
        GTEST_SKIP() << "no audio clips";
    struct Case {
        const char* file;
        double after, rate;
        bool EngineMends::*mend;
        bool sooner;
    } cases[] = {
        {"chg_escape135_feelings95.flac", 95.0, 44100.0, &EngineMends::change_cut_fresh, true},
        {"chg_tabla90_house142.flac", 142.0, 44100.0, &EngineMends::change_cut_fresh, false},
        {"chg_escape135_feelings95.flac", 95.0, 48000.0, &EngineMends::change_cut_after, true},
        {"chg_tabla90_house142.flac", 142.0, 48000.0, &EngineMends::change_cut_after, false},
    };
    for (const Case& c : cases) {
        const Relock with = relock(dir / c.file, c.after, c.rate, c.mend, true);
        const Relock without = relock(dir / c.file, c.after, c.rate, c.mend, false);
        ASSERT_TRUE(with.after_s && without.after_s) << c.file << " at " << c.rate;
        EXPECT_EQ(with.changes, 1u) << c.file << " at " << c.rate;
        if (c.sooner) {
            EXPECT_LT(*with.after_s, 3.0) << c.file << " at " << c.rate;
            EXPECT_EQ(with.away, 0) << c.file << " at " << c.rate;
            EXPECT_GT(*without.after_s, 5.0) << c.file << " at " << c.rate;
        } else {
            EXPECT_EQ(*with.after_s, *without.after_s) << c.file << " at " << c.rate;
        }
    }
}

TEST(FreshChange, ACutToTheOldTempoTimesFourThirdsIsNoChange) {
    // Pulses at 90, then a third as loud at 120: the new music's own reading, one the old music
    // never gave, is the same family going on (a metrical modulation), as without the mend.
    for (bool mend : {true, false}) {
        EngineMends m;
        m.change_cut_fresh = mend;
        EngineParams p;
        p.mends = m;
        test::Recorder rec;
        EngineStatus status;
        TempoTracker t(p, rec.callbacks(), status);
        t.attach(std::make_unique<TempoBuffers>(derive_sizes(44100.0, 256)));
        const long cut = static_cast<long>(20.0 * FR), end = static_cast<long>(32.0 * FR);
        const double pb = 60.0 * FR / 90.0, pa = 60.0 * FR / 120.0;
        for (long i = 0; i < end; ++i) {
            ++rec.block;
            const double v = i < cut ? test::pulse_value(i, pb) : 0.33 * test::pulse_value(i - cut + 7, pa);
            if (t.push_odf(v)) t.update();
        }
        EXPECT_EQ(rec.of("change").size(), 0u) << (mend ? "with the mend" : "without it");
    }
}

}  // namespace
