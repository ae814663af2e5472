/*
 * Checks the Kalman filter step by step against hand-worked numbers, then the tracker that uses
 * it: its adaptive prior, its precision mode, presets and taps. The tracker tests feed pulse
 * trains frame by frame and read the outcome from the tracker, the published status and the
 * recorded reports. They count in updates: one falls every 60 frames, and the first with a full
 * ring is at frame 2100. A lead-in of 2040 frames therefore makes each further 60 frames one
 * reading.
 */
#include <gtest/gtest.h>

#include "engine/kalman.h"
#include "engine/tempo.h"
#include "fixtures.h"

using namespace ritmora;
using namespace ritmora::engine;

namespace {

// The confidence of 0.2 must not count either: dividing 9 by 0.5 + 0.2 would give about 12.9.
TEST(Kalman, FirstMeasurementBecomesTheEstimateWithVarianceOfR) {
    KalmanFilter k;
    k.precision_noise();  // whatever the noise in force, the first variance is 9
    k.update(123.4, false, 0.2);
    EXPECT_EQ(*k.x, 123.4);
    EXPECT_EQ(k.P, 9.0);
}

// Each case is one step: P_pred = P + 2, R = 9 / (0.5 + conf), K = P_pred / (P_pred + R), then x
// moves by K of the distance to z. The wanted variance (1 - K) * P_pred is written as the equal R
// * K.
TEST(Kalman, StepExamples) {
    struct Case {
        const char* name;
        double x, P, z, conf;
        bool reset;
        double want_x, want_P;
    };
    const Case cases[] = {
        // P_pred 11, R 9 / 1.5 = 6, K = 11/17.
        {"worked example", 120.0, 9.0, 122.0, 1.0, false, 120.0 + 2.0 * 11.0 / 17.0, 6.0 * 11.0 / 17.0},
        // After a tap: P 4, P_pred 6, R 6, K 0.5.
        {"after a tap", 120.0, 4.0, 126.0, 1.0, false, 123.0, 3.0},
        // Confidence 0.5: R = 9; confidence 0: R = 18 (divisor floored at 0.5).
        {"confidence 0.5", 100.0, 7.0, 110.0, 0.5, false, 105.0, 4.5},
        {"confidence 0", 100.0, 16.0, 110.0, 0.0, false, 105.0, 9.0},
        // Reset: variance 100 before the step, P_pred 102, R 9 / 1.25 = 7.2.
        {"reset", 100.0, 1.0, 110.0, 0.75, true, 100.0 + 10.0 * 102.0 / 109.2, 7.2 * 102.0 / 109.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KalmanFilter k;
        k.set(c.x, c.P);
        k.update(c.z, c.reset, c.conf);
        EXPECT_NEAR(*k.x, c.want_x, 1e-9);
        EXPECT_NEAR(k.P, c.want_P, 1e-9);
    }
    // The first case again as plain decimals, which guards against a slip in the table's own
    // formulas: 11/17 is 0.647, so x gains 1.294 and P is 6 * 0.647.
    KalmanFilter example;
    example.set(120.0, 9.0);
    example.update(122.0, false, 1.0);
    EXPECT_NEAR(*example.x, 121.294, 1e-3);
    EXPECT_NEAR(example.P, 3.882, 1e-3);
}

TEST(Kalman, PrecisionNoiseValues) {
    KalmanFilter k;
    EXPECT_FALSE(k.precision());
    k.precision_noise();
    EXPECT_EQ(k.kq, 0.3);
    EXPECT_EQ(k.kr, 3.0);
    EXPECT_TRUE(k.precision());
    k.normal_noise();
    EXPECT_EQ(k.kq, 2.0);
    EXPECT_EQ(k.kr, 9.0);
}

// The tracker's prior, precision mode and public operations, fed with pulse trains.
class PriorRig : public testing::Test {
protected:
    PriorRig() : cb_(rec.callbacks()), t(params, cb_, status) {
        t.attach(std::make_unique<TempoBuffers>(derive_sizes(44100.0, 256)));
    }
    // The frame counter runs on between calls, so a train split over several calls at one tempo
    // keeps its phase. At 120 BPM a pulse comes every 86.13 frames.
    void pulses(double bpm, long frames) {
        const double period = 60.0 * (44100.0 / 256.0) / bpm;
        for (long i = 0; i < frames; ++i, ++clock_) {
            ++rec.block;
            if (t.push_odf(test::pulse_value(clock_, period))) t.update();
        }
    }
    // Leaves the recorder's block number alone, so reports made here carry the number of the last
    // pulse frame.
    void silence(long frames) {
        for (long i = 0; i < frames; ++i, ++clock_)
            if (t.push_odf(0.0)) t.update();
    }
    // Accepted readings so far, in order, with their confidence.
    std::vector<double> accepted_confidences() const {
        std::vector<double> out;
        for (const auto& e : rec.events)
            if (e.kind == "acf") out.push_back(e.a);
        return out;
    }

    // The order of these members matters: the callbacks are made from the recorder, and the
    // tracker from the parameters, callbacks and status, so each must be declared after what it is
    // built from.
    EngineParams params = [] {
        EngineParams p;
        p.mends = EngineMends::none();  // the stages as first designed
        return p;
    }();
    test::Recorder rec;
    EngineCallbacks cb_;
    EngineStatus status;
    TempoTracker t;

private:
    long clock_ = 0;
};

TEST_F(PriorRig, AdaptivePriorAnchorsAtTheFifteenthConfidentReading) {
    // Stops one update short of the first reading, so that pass u of the loop ends on reading u.
    pulses(120.0, 2100 - 60);
    for (int u = 1; u <= 31; ++u) {
        pulses(120.0, 60);
        const auto stab = rec.of("stab");
        if (u < 15) {
            EXPECT_TRUE(stab.empty()) << u;
        }
        if (u == 15) {
            ASSERT_EQ(stab.size(), 1u);
            // Exact equality is meant: the reported value, the published prior and the estimate
            // must be the same number, not merely close.
            EXPECT_EQ(*stab[0].value, *t.kalman().x);
            EXPECT_EQ(status.prior_bpm.load(), *t.kalman().x);
            EXPECT_TRUE(status.prior_adapted.load());
        }
        if (u == 30) {
            EXPECT_EQ(stab.size(), 2u);  // re-anchors after every 15
        }
    }
    // Counting passes as confident readings rests on this: a weaker reading in between would shift
    // the fifteenth.
    for (double c : accepted_confidences()) EXPECT_GT(c, 0.75);
    EXPECT_EQ(t.preset_prior_bpm(), 120.0);  // the preset's prior is not changed
    // on_stabilized comes after on_debug_acf and before the emission (on_bpm or the beat phase).
    const auto& ev = rec.events;
    for (std::size_t i = 0; i < ev.size(); ++i)
        if (ev[i].kind == "stab") {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(ev[i - 1].kind, "acf");
            // Each frame has its own block number, so a matching one means the same update; what
            // follows in a later frame says nothing about the order.
            if (i + 1 < ev.size() && ev[i + 1].block == ev[i].block) {
                EXPECT_TRUE(ev[i + 1].kind == "bpm" || ev[i + 1].kind == "phase") << ev[i + 1].kind;
            }
        }
}

// The 40 updates after the tap are more than twice the 15 that would anchor. The confident reading
// made before the tap must not linger in the count, which ends at 0.
TEST_F(PriorRig, AdaptivePriorNeverRunsUnderATapPrior) {
    pulses(120.0, 2100);
    t.inject_prior(120.0);
    pulses(120.0, 60 * 40);
    EXPECT_TRUE(rec.of("stab").empty());
    EXPECT_EQ(t.high_conf_frames(), 0);
}

TEST_F(PriorRig, PrecisionModeFromTheTwentiethReading) {
    pulses(120.0, 2100 - 60);
    for (int u = 1; u <= 22; ++u) {
        pulses(120.0, 60);
        EXPECT_EQ(status.precision_active.load(), u >= 20) << u;
        EXPECT_EQ(t.kalman().kq, u >= 20 ? 0.3 : 2.0) << u;
    }
    // Unlike the anchor, which starts over after 15, this count runs on past its threshold.
    EXPECT_EQ(t.precision_frames(), 22);
}

TEST_F(PriorRig, ApplyPresetRestartsTrackingFromTheNewPrior) {
    // Gives 22 readings, two more than precision mode needs, so the preset has a mode, a history
    // and counts to undo.
    pulses(120.0, 2100 + 60 * 21);
    ASSERT_TRUE(status.precision_active.load());
    t.apply_preset({.min_bpm = 70.0, .max_bpm = 180.0, .prior_bpm = 128.0, .mul2_gate = 150.0, .div2_gate = 85.0});
    // The new prior is taken as the estimate at once, but with a variance of 100, so that the next
    // reading outweighs it.
    EXPECT_EQ(*t.kalman().x, 128.0);
    EXPECT_EQ(t.kalman().P, 100.0);
    EXPECT_EQ(t.kalman().kq, 2.0);
    EXPECT_EQ(t.history_size(), 0u);
    EXPECT_EQ(status.prior_bpm.load(), 128.0);
    EXPECT_EQ(t.preset_prior_bpm(), 128.0);
    EXPECT_EQ(t.min_bpm(), 70.0);
    EXPECT_EQ(t.max_bpm(), 180.0);
    EXPECT_EQ(status.mul2_gate.load(), 150.0);
    EXPECT_EQ(status.div2_gate.load(), 85.0);
    EXPECT_FALSE(status.tap_prior_active.load());
    EXPECT_FALSE(status.prior_adapted.load());
    EXPECT_FALSE(status.precision_active.load());
    EXPECT_EQ(t.beat_grid().beats(), 0);
    // -1 stands for no beat interval yet.
    EXPECT_EQ(t.beat_grid().last_delta(), -1.0);
    EXPECT_EQ(t.no_beat_count(), 0);
    EXPECT_EQ(t.silence_count(), 0);
    EXPECT_EQ(t.precision_frames(), 0);
    EXPECT_FALSE(t.last_emitted_bpm());
}

TEST_F(PriorRig, ApplyPresetReportsNothingUntilAReadingIsAccepted) {
    pulses(120.0, 2100 + 60 * 2);
    // Cleared before the preset is applied, so a report made by that call itself would break the
    // count of one below.
    rec.events.clear();
    t.apply_preset({.min_bpm = 60.0, .max_bpm = 200.0, .prior_bpm = 100.0, .mul2_gate = 155.0, .div2_gate = 90.0});
    // The next update accepts (an estimate exists: confidence >= 0.6 needed) and reports again,
    // moved from the new prior with a fresh variance.
    pulses(120.0, 60);
    const auto b = rec.bpms();
    ASSERT_EQ(b.size(), 1u);
    // At full confidence a reading of 120 would give 100 + 20 * 102 / 108, about 118.9: most of
    // the way, but not a jump onto the reading.
    EXPECT_GT(b[0], 100.0);
    EXPECT_LT(b[0], 120.0);
}

TEST_F(PriorRig, ApplyPresetThenSilenceRepeatsTheNewPrior) {
    pulses(120.0, 2100 + 60 * 2);
    silence(2067 + 120);  // the ring empties: silent updates from now on
    t.apply_preset({.min_bpm = 60.0, .max_bpm = 200.0, .prior_bpm = 100.0, .mul2_gate = 155.0, .div2_gate = 90.0});
    rec.events.clear();
    // Any 60 frames in a row hold exactly one update, wherever the silence before them ended,
    // hence the single report.
    silence(60);
    const auto b = rec.of("bpm");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(*b[0].value, 100.0);
}

TEST_F(PriorRig, InjectPriorMakesTheTapTheEstimate) {
    // Far enough for precision mode to be on, so that the tap is seen to switch it off.
    pulses(120.0, 2100 + 60 * 21);
    const std::size_t history = t.history_size();
    t.inject_prior(126.0);
    EXPECT_EQ(*t.kalman().x, 126.0);
    EXPECT_EQ(t.kalman().P, 4.0);
    EXPECT_EQ(status.prior_bpm.load(), 126.0);
    EXPECT_TRUE(status.tap_prior_active.load());
    EXPECT_FALSE(status.precision_active.load());
    EXPECT_FALSE(t.last_emitted_bpm());
    EXPECT_EQ(t.history_size(), history);  // kept
    EXPECT_EQ(t.preset_prior_bpm(), 120.0);
    // The next reading of 120 at full confidence moves it half way: P_pred 6, R 6.
    rec.events.clear();
    pulses(120.0, 60);
    const auto acf = rec.of("acf");
    ASSERT_EQ(acf.size(), 1u);
    // The half step holds only at full confidence, where R is 9 / 1.5 = 6.
    ASSERT_EQ(acf[0].a, 1.0);
    const double reading = t.kalman().x.value();
    // Also shows that the normal noise is back: with 0.3 and 3 the step would be 4.3 / 6.3 and end
    // near 121.9, outside the tolerance. The tolerance allows for a reading not exactly at 120.
    EXPECT_NEAR(reading, 126.0 + 0.5 * (120.0 - 126.0), 0.3);
}

// The prior and the estimate are separate: clearing the tap brings back the preset's 120 as prior,
// while the estimate waits for new readings to move it.
TEST_F(PriorRig, ClearTapPriorRestoresThePresetPriorOnly) {
    pulses(120.0, 2100);
    t.inject_prior(110.0);
    t.clear_tap_prior();
    EXPECT_FALSE(status.tap_prior_active.load());
    EXPECT_EQ(status.prior_bpm.load(), 120.0);
    EXPECT_EQ(*t.kalman().x, 110.0);  // the estimate stays at the tap
}

}  // namespace
