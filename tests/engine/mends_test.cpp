// Each mend of the tempo stages against the rule as first designed, on a small fixture: the
// fault shows with the mend off and is gone with it on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <vector>

#include "engine/adaptation.h"
#include "engine/beat_phase.h"
#include "engine/octave.h"
#include "engine/refinement.h"
#include "engine/tempo.h"
#include "fixtures.h"
#include "refine_signals.h"
#include "test_support.h"

using namespace ritmora;
using namespace ritmora::engine;
using ritmora::test::pulse_value;
using ritmora::test::Recorder;

namespace {

constexpr double RATE = 44100.0;
constexpr int HOP = 256;
constexpr long UPDATE = 60;
constexpr long RING = 2067;

EngineParams with(bool EngineMends::*mend, bool on) {
    EngineParams p;
    p.mends = EngineMends::none();
    p.mends.*mend = on;
    return p;
}

class Rig {
public:
    explicit Rig(EngineParams p) : params_(p), callbacks_(rec.callbacks()), t(params_, callbacks_, status) {
        t.attach(std::make_unique<TempoBuffers>(derive_sizes(RATE, HOP)));
    }
    double fr() const { return RATE / HOP; }
    void push(double v) {
        ++rec.block;
        if (t.push_odf(v)) t.update();
    }
    void pulses(double bpm, long frames) {
        const double period = 60.0 * fr() / bpm;
        for (long i = 0; i < frames; ++i, ++clock_) push(pulse_value(clock_, period));
    }
    // Onsets at random moments, about two a second: no beat at all.
    void random_onsets(long frames) {
        for (long i = 0; i < frames; ++i) {
            if (lcg_.next() > 0.976f) onset_at_ = clock_;
            push(pulse_value(clock_ - onset_at_, 1e9));
            ++clock_;
        }
    }
    EngineParams params_;
    Recorder rec;
    EngineCallbacks callbacks_;
    EngineStatus status;
    TempoTracker t;

private:
    long clock_ = 0;
    long onset_at_ = -100;
    test::Lcg lcg_{11};
};

TEST(Mends, ConfidenceFloorLetsNoiseReadAsUncertain) {
    // Random onsets have no beat: with the median score at or below zero the first design reads
    // them as certain.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        Rig r(with(&EngineMends::confidence_floor, on));
        r.random_onsets(RING + UPDATE * 10);
        const std::vector<test::Recorded> conf = r.rec.of("conf");
        ASSERT_FALSE(conf.empty());
        std::vector<double> c;
        for (const auto& e : conf) c.push_back(e.a);
        std::sort(c.begin(), c.end());
        const double med = c[c.size() / 2];
        if (on)
            EXPECT_LT(med, 0.8);
        else
            EXPECT_GT(med, 0.95);
    }
    // A pulse train stays confident with the mend.
    Rig r(with(&EngineMends::confidence_floor, true));
    r.pulses(120.0, RING + UPDATE * 5);
    EXPECT_GT(r.rec.of("conf").back().a, 0.9);
}

TEST(Mends, OctaveRescaleMovesTheEstimateToTheCommittedOctaveAtOnce) {
    // 75 BPM: "÷2" commits at the third reading. As first designed the estimate then walks from
    // 75 to 150 over several readings; with the mend it and the history jump at the commit.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        Rig r(with(&EngineMends::octave_rescale, on));
        r.pulses(75.0, RING - 1 + 2 * UPDATE + 1);  // two readings
        ASSERT_TRUE(r.t.kalman().x);
        EXPECT_NEAR(*r.t.kalman().x, 75.0, 1.0);
        r.pulses(75.0, UPDATE);  // the third: the commit
        EXPECT_EQ(r.rec.of("acf").back().text, "\u00F72");
        if (on) {
            EXPECT_NEAR(*r.t.kalman().x, 150.0, 1.0);
            for (std::size_t i = 0; i < r.t.history_size(); ++i) EXPECT_NEAR(r.t.history_at(i), 150.0, 1.0);
        } else {
            EXPECT_LT(*r.t.kalman().x, 140.0);
            EXPECT_NEAR(r.t.history_at(0), 75.0, 1.0);
        }
    }
}

TEST(Mends, InertiaRefillKeepsAFastCommit) {
    // 120 then 150 BPM (25 %): the fast commit to 150 is pulled back to 120 by the inertia median
    // as first designed; with the mend the commit holds.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        Rig r(with(&EngineMends::inertia_refill, on));
        r.pulses(120.0, RING + UPDATE * 6);
        r.rec.events.clear();
        r.pulses(150.0, RING * 2);
        ASSERT_FALSE(r.rec.of("change").empty());
        const std::vector<double> b = r.rec.bpms();
        ASSERT_FALSE(b.empty());
        if (on) {
            EXPECT_NEAR(b.back(), 150.0, 2.0);
            EXPECT_EQ(r.rec.of("change").size(), 1u);
        } else {
            EXPECT_NEAR(b.back(), 120.0, 2.0);
        }
    }
}

TEST(Mends, DftMaximumOnlyDoesNotStepIntoATrough) {
    // A spectrum with a trough of harmonic power at bin 20 (of 4158 at fr 172.27): a coarse tempo
    // just above the trough steps down into it as first designed, and stays with the mend.
    constexpr double FR = 172.265625;
    constexpr std::size_t N_FFT = 4158;
    std::vector<std::complex<double>> X(N_FFT / 2 + 1, 0.0);
    X[19] = 1.0;
    X[20] = 0.2;
    X[21] = 1.0;
    const double trough_bpm = 60.0 * 20.0 * FR / N_FFT;           // about 49.7 BPM
    const double coarse = trough_bpm + 60.0 * 0.05 * FR / N_FFT;  // a twentieth of a bin above
    DftRefineOptions as_designed, mended;
    mended.maximum_only = true;
    const DftRefiner a(as_designed), m(mended);
    const double ra = a.refine(coarse, X, N_FFT, FR, 40.0, 200.0);
    const double rm = m.refine(coarse, X, N_FFT, FR, 40.0, 200.0);
    EXPECT_LT(a.harmonic_power(ra / 60.0, X, N_FFT, FR), a.harmonic_power(coarse / 60.0, X, N_FFT, FR));
    EXPECT_LT(ra, coarse);
    EXPECT_EQ(rm, coarse);
    // On a peak both agree.
    std::vector<std::complex<double>> peak(N_FFT / 2 + 1, 0.0);
    peak[19] = 0.2;
    peak[20] = 1.0;
    peak[21] = 0.2;
    EXPECT_EQ(a.refine(coarse, peak, N_FFT, FR, 40.0, 200.0), m.refine(coarse, peak, N_FFT, FR, 40.0, 200.0));
}

TEST(Mends, BeatPhaseDatedByTheAnalysisWindow) {
    // The same spectrum: the mended prediction is earlier by the window's delay less one frame.
    constexpr int N = 2067, N_FFT = 4158;
    constexpr double FR = 172.265625;
    const auto X = test::ring_spectrum(test::pulse_ring(N, 86.1328125, 30.0), N_FFT);
    BeatPhaseInput in{X, N, N_FFT, FR, 120.0, 1.0e9};
    BeatPhaseOptions designed, dated;
    dated.window_dated = true;
    dated.analysis_delay_s = (1024.0 + 128.0) / 44100.0;
    const double a = *predict_next_beat(in, designed);
    const double d = *predict_next_beat(in, dated);
    const double shift = dated.analysis_delay_s - 1.0 / FR;  // about 20.3 ms
    EXPECT_NEAR(std::remainder(a - d - shift, 0.5), 0.0, 1e-6);
    EXPECT_GE(d, in.now_s - 0.02);
}

TEST(Mends, BeatPhaseOnRealMusicIsNoLongerLate) {
    // Four-on-the-floor techno with a known first beat: the first design predicts late.
    const std::filesystem::path dir = test::audio_dir();
    if (dir.empty() || !std::filesystem::exists(dir / "sp_garzul.flac")) GTEST_SKIP() << "no audio clips";
    const test::AudioFile a = test::read_audio(dir / "sp_garzul.flac");
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        Recorder rec;
        test::SimFeed feed(a.rate, HOP);
        BPMEngine e(with(&EngineMends::beat_phase_delay, on), rec.callbacks(), feed.clock());
        feed.feed(e, a.samples, a.channels);
        std::vector<double> err;
        for (const auto& p : rec.of("phase")) {
            const double t = *p.value - test::SimFeed::EPOCH;
            err.push_back(std::remainder(t, 0.5));  // beats every 0.5 s from 0
        }
        ASSERT_GT(err.size(), 20u);
        std::sort(err.begin(), err.end());
        const double med = err[err.size() / 2];
        if (on)
            EXPECT_LT(std::abs(med), 0.015);
        else
            EXPECT_GT(med, 0.015);
    }
}

TEST(Mends, ThreeQuarterOnTheCorrectedLagFixesA126BreakbeatReadAs168) {
    // Scores like a breakbeat at 126 BPM: the peak at 84 (lag 123, below the ÷2 gate), the true
    // beat at lag 82, little at the half lag 62 (168 BPM).
    constexpr double FR = 172.265625;
    constexpr int LO = 51, HI = 172, N = 2067;
    std::vector<double> s(HI - LO + 1, 0.05);
    auto at = [&](int lag) -> double& { return s[static_cast<std::size_t>(lag - LO)]; };
    at(123) = 0.87;
    at(82) = 0.75;
    at(62) = 0.24;
    at(164) = 0.58;
    const OctaveReading r{static_cast<std::size_t>(123 - LO), s, LO, N, FR, 90.0, 155.0};
    OctaveOptions designed, layered;
    layered.three_quarter_on_corrected = true;
    OctaveSelector a(designed), m(layered);
    for (int i = 0; i < 12; ++i) {
        a.select(r);
        m.select(r);
    }
    EXPECT_EQ(a.applied_factor(), 2.0);  // 168: the ÷2 correction alone
    EXPECT_EQ(a.applied_label(), "\u00F72");
    EXPECT_EQ(m.applied_factor(), 1.5);  // 84 x 2 x 0.75 = 126
    EXPECT_EQ(m.applied_label(), "4:3");
    EXPECT_EQ(m.active(), OctaveSelector::H_DIV2);
    // A clean 120 BPM peak (lag 86) never takes the three-quarter correction.
    std::vector<double> clean(HI - LO + 1, 0.05);
    clean[86 - LO] = 0.9;
    clean[115 - LO] = 0.1;
    OctaveSelector c(layered);
    for (int i = 0; i < 8; ++i) c.select({static_cast<std::size_t>(86 - LO), clean, LO, N, FR, 90.0, 155.0});
    EXPECT_EQ(c.applied_factor(), 1.0);
}

TEST(Mends, BeatPhaseHarmonicsPlaceTheBeatOnTheStrongerPulse) {
    // A beat at 0 and a syncopated accent 3/8 of a beat later: the fundamental's phase lies
    // between them, the harmonics' pulse train peaks on the beat.
    constexpr int N = 2067, N_FFT = 4158;
    constexpr double FR = 172.265625, PERIOD = 86.1328125, FIRST = 30.0;  // 120 BPM, frames
    std::vector<double> ring = test::pulse_ring(N, PERIOD, FIRST);
    const std::vector<double> accent = test::pulse_ring(N, PERIOD, FIRST + 0.375 * PERIOD);
    for (std::size_t i = 0; i < ring.size(); ++i) ring[i] += 0.9 * accent[i];
    const auto X = test::ring_spectrum(ring, N_FFT);
    const BeatPhaseInput in{X, N, N_FFT, FR, 120.0, 1.0e9};
    BeatPhaseOptions fundamental, harmonics;
    harmonics.harmonics = 4;
    // The true beats, dated as the first design dates the ring (oldest value n / fr before now).
    const double first_beat = in.now_s - N / FR + FIRST / FR;
    auto error = [&](double t) { return std::abs(std::remainder(t - first_beat, 0.5)); };
    EXPECT_GT(error(*predict_next_beat(in, fundamental)), 0.05);
    EXPECT_LT(error(*predict_next_beat(in, harmonics)), 0.015);
    // A plain pulse train: both find it, the harmonics more exactly.
    const auto plain = test::ring_spectrum(test::pulse_ring(N, PERIOD, FIRST), N_FFT);
    const BeatPhaseInput p{plain, N, N_FFT, FR, 120.0, 1.0e9};
    EXPECT_LT(error(*predict_next_beat(p, fundamental)), 0.01);
    EXPECT_LT(error(*predict_next_beat(p, harmonics)), 0.002);
}

TEST(Mends, BeatPhaseSharpPlacesTheBeatOnTheOnsetNotOnThePulseCentre) {
    // Onsets whose strength decays over a while (notes, not clicks), and patterns with weaker
    // pulses between the beats: the first four harmonics place the beat late, towards the centre
    // of each pulse; the sharper train puts it back on the onset, and never on another pulse.
    constexpr int N = 2067, N_FFT = 4158;
    constexpr double FR = 172.265625, PERIOD = 86.1328125, FIRST = 30.0;  // 120 BPM, frames
    auto decaying = [&](double first, double tau, double gain) {
        std::vector<double> v(N, 0.0);
        for (double t = first; t < N; t += PERIOD)
            for (int i = static_cast<int>(std::ceil(t)); i < N && i < t + 8.0 * tau; ++i)
                v[static_cast<std::size_t>(i)] += gain * std::exp(-(i - t) / tau);
        return v;
    };
    auto add = [](std::vector<double> a, const std::vector<double>& b) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
        return a;
    };
    struct Case {
        const char* name;
        std::vector<double> ring;
        double coarse_at_least_s, sharp_within_s;
    };
    const Case cases[] = {
        {"decaying notes", decaying(FIRST, 12.0, 1.0), 0.025, 0.015},
        {"notes with weaker off-beats", add(decaying(FIRST, 12.0, 1.0), decaying(FIRST + PERIOD / 2, 12.0, 0.7)), 0.025,
         0.015},
        {"notes with a swung second eighth",
         add(decaying(FIRST, 10.0, 1.0), decaying(FIRST + PERIOD * 2 / 3, 6.0, 0.8)), 0.025, 0.015},
    };
    const double now = 1.0e9;
    BeatPhaseOptions coarse, sharp;
    coarse.harmonics = sharp.harmonics = 4;
    sharp.fine_harmonics = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto X = test::ring_spectrum(c.ring, N_FFT);
        const BeatPhaseInput in{X, N, N_FFT, FR, 120.0, now};
        const double first_beat = now - N / FR + FIRST / FR;
        auto error = [&](double t) { return std::abs(std::remainder(t - first_beat, 0.5)); };
        EXPECT_GT(error(*predict_next_beat(in, coarse)), c.coarse_at_least_s);
        EXPECT_LT(error(*predict_next_beat(in, sharp)), c.sharp_within_s);
    }
}

TEST(Mends, FastCommitNeedsARecentAgreement) {
    // A short window that has never agreed with the estimate holds another view of the same
    // music; one that agreed and then moves reports a change.
    using H = OctaveSelector;
    AdaptationOptions designed, mended;
    mended.commit_needs_agreement = true;
    const std::vector<double> scores = {0.0, 0.0, 1.0, 0.0, 0.0};  // a peak, no other evidence
    {
        TempoAdaptation a(8, designed);
        a.evaluate_reading(132.0, 120.0, H::H_BASE);
        EXPECT_EQ(a.evaluate_reading(132.0, 120.0, H::H_BASE).outcome, FastAdaptOutcome::Commit);
    }
    {
        TempoAdaptation m(8, mended);
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(m.evaluate_reading(132.0, 120.0, H::H_BASE).outcome, FastAdaptOutcome::Commit);
        EXPECT_EQ(m.evaluate_reading(121.0, 120.0, H::H_BASE).outcome, FastAdaptOutcome::Agrees);
        m.evaluate_reading(132.0, 120.0, H::H_BASE);
        EXPECT_EQ(m.evaluate_reading(132.0, 120.0, H::H_BASE).outcome, FastAdaptOutcome::Commit);
    }
    {
        // The agreement is forgotten after `agree_memory` runs of the short window.
        TempoAdaptation m(8, mended);
        m.evaluate_reading(121.0, 120.0, H::H_BASE);
        for (int i = 0; i <= mended.agree_memory; ++i)
            m.evaluate_scores(scores, 51, 172.265625, 60.0, 200.0, 120.0, H::H_BASE);
        EXPECT_GT(m.runs_since_agreement(), mended.agree_memory);
        m.evaluate_reading(132.0, 120.0, H::H_BASE);
        EXPECT_NE(m.evaluate_reading(132.0, 120.0, H::H_BASE).outcome, FastAdaptOutcome::Commit);
    }
}

TEST(Mends, EarlyEstimateReportsFromFourSecondsAndLeavesTheFullRingAlone) {
    // As first designed the first report waits for the full 12 s ring (frame 2100); the early
    // estimate scores the filled part from about 4 s on, and the same tempo comes out.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        Rig r(with(&EngineMends::early_estimate, on));
        r.pulses(123.0, RING - 1);
        const std::vector<test::Recorded> b = r.rec.of("bpm");
        if (on) {
            ASSERT_FALSE(b.empty());
            EXPECT_LE(b.front().block, 780);  // 4 s = 689 frames, then the next update frame
            EXPECT_GE(b.front().block, 689);
            EXPECT_NEAR(*b.back().value, 123.0, 0.5);
        } else {
            EXPECT_TRUE(b.empty());
        }
    }
    // Once the ring is full both run the same update: same readings from the same state.
    Rig off(with(&EngineMends::early_estimate, false)), on(with(&EngineMends::early_estimate, true));
    off.pulses(123.0, RING + UPDATE * 5);
    on.pulses(123.0, RING + UPDATE * 5);
    EXPECT_NEAR(*on.t.kalman().x, *off.t.kalman().x, 0.5);
}

TEST(Mends, AsSpecifiedTurnsEveryMendOff) {
    const EngineMends off = EngineMends::none();
    const EngineMends on;
    for (const EngineMend& m : ENGINE_MENDS) {
        EXPECT_FALSE(off.*m.field) << m.name;
        EXPECT_EQ(on.*m.field, m.on_by_default) << m.name;
    }
}

}  // namespace
