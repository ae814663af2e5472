// The octave vote, fast adaptation, beat grid, beat phase and clock ratio as the tempo update
// runs them, fed with onset-strength pulse trains or audio.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/tempo.h"
#include "fixtures.h"
#include "test_support.h"

using namespace ritmora;
using namespace ritmora::engine;
using ritmora::test::pulse_value;
using ritmora::test::Recorded;
using ritmora::test::Recorder;

namespace {

constexpr double RATE = 44100.0;
constexpr int HOP = 256;
constexpr long UPDATE = 60;  // frames between updates at 44100 Hz, blocks of 256
constexpr long RING = 2067;  // long ring, frames

EngineParams first_design(EngineParams p = {}) {
    p.mends = EngineMends::none();
    return p;
}

class Rig {
public:
    explicit Rig(EngineParams p = first_design())
        : params_(p), callbacks_(rec.callbacks()), t(params_, callbacks_, status, [this] { return now(); }) {
        t.attach(std::make_unique<TempoBuffers>(derive_sizes(RATE, HOP)));
    }
    double fr() const { return RATE / HOP; }
    double now() const { return 1.0e9 + static_cast<double>(frame_) / fr(); }
    bool push(double v) {
        ++rec.block;
        ++frame_;
        const bool due = t.push_odf(v);
        if (due) t.update();
        return due;
    }
    // Pulses with a period of `period` frames (phase kept across calls).
    void pulses_period(double period, long frames) {
        for (long i = 0; i < frames; ++i, ++clock_) push(pulse_value(clock_, period));
    }
    void pulses(double bpm, long frames) { pulses_period(60.0 * fr() / bpm, frames); }
    // Frames up to and including the next update.
    void one_update(double bpm) {
        const double period = 60.0 * fr() / bpm;
        while (!push(pulse_value(clock_++, period))) {
        }
    }

    EngineParams params_;
    Recorder rec;
    EngineCallbacks callbacks_;
    EngineStatus status;
    TempoTracker t;

private:
    long clock_ = 0;
    long frame_ = 0;
};

TEST(OctaveStage, FullEvidenceReaches03Then051Then0657AndCommitsAtTheThird) {
    // 75 BPM: below the ÷2 gate, half lag in range, 4:3 lag beyond the range: all evidence to ÷2.
    Rig r;
    r.pulses(75.0, RING - 1);
    const double expected[] = {0.3, 0.51, 0.657};
    for (int u = 0; u < 3; ++u) {
        r.one_update(75.0);
        EXPECT_NEAR(r.t.octave().votes()[OctaveSelector::H_DIV2], expected[u], 1e-9) << u;
        const std::vector<Recorded> acf = r.rec.of("acf");
        ASSERT_EQ(acf.size(), static_cast<std::size_t>(u + 1));
        EXPECT_EQ(acf.back().text, u < 2 ? "" : "\u00F72") << u;
    }
    // Corrected readings then pull the estimate to the doubled tempo.
    r.pulses(75.0, UPDATE * 20);
    EXPECT_NEAR(*r.t.kalman().x, 150.0, 3.0);
}

TEST(OctaveStage, PeakExactlyAtTheGatesMovesNoEvidence) {
    // A period of exactly 138 frames puts the raw peak at 60 fr / 138 BPM; the gates set to that
    // tempo are not crossed (strict tests).
    const double fr = RATE / HOP;
    const double bpm0 = 60.0 * fr / 138.0;
    for (bool div2 : {true, false}) {
        SCOPED_TRACE(div2);
        EngineParams p = first_design();
        if (div2)
            p.preset.div2_gate = bpm0;
        else
            p.preset.mul2_gate = 60.0 * fr / 69.0;
        Rig r(p);
        r.pulses_period(div2 ? 138.0 : 69.0, RING + UPDATE * 5);
        const auto& votes = r.t.octave().votes();
        EXPECT_EQ(votes[OctaveSelector::H_DIV2], 0.0);
        EXPECT_EQ(votes[OctaveSelector::H_MUL2], 0.0);
        for (const Recorded& e : r.rec.of("acf")) EXPECT_EQ(e.text, "");
    }
}

// Locks on 120 BPM, then plays `next`; returns the fast-adaptation count of each update until the
// first commit (the commit's update reports -1), with the commit's tempo.
struct Switch {
    std::vector<int> counts;
    bool committed = false;
    double kalman_after = 0.0;
};
Switch switch_tempo(double next, int updates) {
    Rig r;
    r.pulses(120.0, RING + UPDATE * 20);
    EXPECT_TRUE(r.rec.of("change").empty());
    Switch s;
    for (int u = 0; u < updates && !s.committed; ++u) {
        const std::size_t before = r.rec.of("change").size();
        r.one_update(next);
        if (r.rec.of("change").size() > before) {
            s.committed = true;
            s.counts.push_back(-1);
            s.kalman_after = *r.t.kalman().x;
        } else {
            s.counts.push_back(r.t.adaptation().fast_adapt_count());
        }
    }
    return s;
}

TEST(FastAdaptationStage, RatioOf1p1CommitsAtTheSecondConfirmation) {
    const Switch s = switch_tempo(132.0, 40);
    ASSERT_TRUE(s.committed);
    ASSERT_GE(s.counts.size(), 2u);
    EXPECT_EQ(s.counts[s.counts.size() - 2], 1);  // one confirmation, then the commit
    EXPECT_NEAR(s.kalman_after, 132.0, 3.0);      // reset variance: the step lands near the new tempo
}

TEST(FastAdaptationStage, RatioOf1p2IsHarmonicAndCommitsAtTheSixth) {
    const Switch s = switch_tempo(144.0, 60);
    ASSERT_TRUE(s.committed);
    ASSERT_GE(s.counts.size(), 6u);
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(s.counts[s.counts.size() - 1 - static_cast<std::size_t>(6 - k)], k);
}

TEST(FastAdaptationStage, ReadingWithin8PercentAgreesAndNeverCommits) {
    const Switch s = switch_tempo(128.0, 60);  // 6.7 %
    EXPECT_FALSE(s.committed);
    for (int c : s.counts) EXPECT_EQ(c, 0);
}

TEST(FastAdaptationStage, HalfTempoAgreesWithTheDividedReference) {
    // 80 BPM commits ÷2; the estimate goes to 160 and the short window's 80 agrees with 160 x 0.5.
    Rig r;
    r.pulses(80.0, RING + UPDATE * 40);
    EXPECT_EQ(r.t.octave().active(), OctaveSelector::H_DIV2);
    EXPECT_NEAR(*r.t.kalman().x, 160.0, 2.0);
    r.rec.events.clear();
    r.pulses(80.0, UPDATE * 30);
    EXPECT_TRUE(r.rec.of("change").empty());
    EXPECT_EQ(r.t.adaptation().fast_adapt_count(), 0);
}

TEST(BeatGridStage, OnsetsOnTheGridPullTheSmoothedTempo) {
    Rig r;
    r.pulses(120.0, RING + UPDATE);
    ASSERT_TRUE(r.t.kalman().x);
    // Onsets every 0.5 s with one missed: they are recorded and fitted.
    double t0 = r.now();
    for (int i = 0; i < 20; ++i)
        if (i != 7) r.t.record_onset(t0 + 0.5 * i);
    EXPECT_EQ(r.t.beat_grid().beats(), 19);
    r.t.record_onset(t0 + 0.5 * 19 + 0.2);  // off the grid: not recorded
    EXPECT_EQ(r.t.beat_grid().beats(), 19);
    r.pulses(120.0, UPDATE);
    EXPECT_GE(r.t.beat_grid().last_delta(), 0.0);
    EXPECT_LE(r.t.beat_grid().last_delta(), 0.5);
    EXPECT_TRUE(r.t.beat_grid().active());
}

TEST(BeatPhaseStage, PredictionsLieInTheNextPeriodAndOnThePulses) {
    Rig r;
    r.pulses(120.0, RING + UPDATE * 10);
    const double fr = r.fr();
    const std::vector<Recorded> phases = r.rec.of("phase");
    ASSERT_FALSE(phases.empty());
    for (const Recorded& e : phases) {
        // The update ran at the end of frame `block`; the clock reads that frame.
        const double now = 1.0e9 + static_cast<double>(e.block) / fr;
        EXPECT_GE(*e.value, now - 0.02);
        EXPECT_LT(*e.value, now - 0.02 + 0.5 + 1e-9);
        // Pulses sit at frames 0, P, 2P, ... (frame k is clock value k + 1 in the rig).
        const double beat_frame = (*e.value - 1.0e9) * fr - 1.0;
        const double period = 60.0 * fr / 120.0;
        const double off = std::remainder(beat_frame, period);
        EXPECT_LT(std::abs(off), 3.0) << "frames off the pulse";
    }
}

TEST(BeatPhaseStage, NoCallbackNoPrediction) {
    Rig r;
    r.callbacks_.on_beat_phase = nullptr;
    r.pulses(120.0, RING + UPDATE * 3);
    EXPECT_TRUE(r.rec.of("phase").empty());
    EXPECT_FALSE(r.rec.bpms().empty());
}

// Clicks at `bpm` fed block by block with ADC time stamps whose blocks last `block_s` seconds.
std::vector<double> engine_bpms(const std::vector<float>& x, int channels, int rate, std::optional<double> block_s) {
    Recorder rec;
    test::SimFeed feed(rate, HOP);
    BPMEngine e(first_design(), rec.callbacks(false), feed.clock());
    const std::size_t frames = x.size() / static_cast<std::size_t>(channels);
    double adc = 100.0;
    for (std::size_t off = 0; off + HOP <= frames; off += HOP) {
        feed.advance(HOP);
        std::optional<double> ts;
        if (block_s) ts = (adc += *block_s);
        e.process_block(x.data() + off * static_cast<std::size_t>(channels), HOP, channels, rate, ts);
    }
    return rec.bpms();
}

TEST(ClockStage, RatioOf1p0003RaisesTheReportedTempo) {
    const std::vector<float> x = test::click_train(120.0, 30.0, 44100);
    const std::vector<double> plain = engine_bpms(x, 1, 44100, std::nullopt);
    const std::vector<double> zero_ts = engine_bpms(x, 1, 44100, 0.0);  // ADC time 0 is never usable
    const std::vector<double> fast = engine_bpms(x, 1, 44100, 0.0058033);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(fast.empty());
    EXPECT_EQ(zero_ts, plain);
    const double ratio = 256.0 / 0.0058033 / 44100.0;  // about 1.0003
    EXPECT_NEAR(fast.back(), plain.back() * ratio, 0.011);
    EXPECT_NEAR(fast.back() - plain.back(), 0.035, 0.011);
}

// Linear resampling by `factor` (more output samples per input second when above 1).
std::vector<float> resample(const test::AudioFile& a, double factor) {
    const long in_frames = a.frames();
    const long out_frames = static_cast<long>(static_cast<double>(in_frames - 1) * factor);
    std::vector<float> out(static_cast<std::size_t>(out_frames) * static_cast<std::size_t>(a.channels));
    for (long i = 0; i < out_frames; ++i) {
        const double src = static_cast<double>(i) / factor;
        const long j = static_cast<long>(src);
        const double f = src - static_cast<double>(j);
        for (int c = 0; c < a.channels; ++c) {
            const float v0 = a.samples[static_cast<std::size_t>(j * a.channels + c)];
            const float v1 = a.samples[static_cast<std::size_t>((j + 1) * a.channels + c)];
            out[static_cast<std::size_t>(i * a.channels + c)] = static_cast<float>(v0 + f * (v1 - v0));
        }
    }
    return out;
}

TEST(ClockStage, FastSoundCardOnRealAudioIsCorrected) {
    const std::filesystem::path dir = test::audio_dir();
    if (dir.empty() || !std::filesystem::exists(dir / "sp_industrial.flac")) GTEST_SKIP() << "no audio clips";
    const test::AudioFile a = test::read_audio(dir / "sp_industrial.flac");
    // The card runs 0.03 % fast: it takes 1.0003 x 44100 samples per true second, which the
    // blocks call 44100; its ADC time stamps follow the true rate.
    constexpr double FAST = 1.0003;
    const std::vector<float> fast = resample(a, FAST);
    const std::vector<double> uncorrected = engine_bpms(fast, a.channels, a.rate, std::nullopt);
    const std::vector<double> corrected = engine_bpms(fast, a.channels, a.rate, HOP / (a.rate * FAST));
    ASSERT_FALSE(uncorrected.empty());
    ASSERT_FALSE(corrected.empty());
    // The same analysis, multiplied by the measured ratio at emission (reports are rounded to
    // hundredths and move in steps of at least 0.05).
    EXPECT_NEAR(corrected.back(), uncorrected.back() * FAST, 0.011);
    // The loop's tempo is 135.786 BPM; the reading of resampled audio carries about 0.03 BPM of
    // estimation noise of its own.
    EXPECT_NEAR(corrected.back(), 135.786, 0.035);
}

}  // namespace
