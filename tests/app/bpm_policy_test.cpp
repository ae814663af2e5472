// The BPM output policy on simulated time: factor, tap tempo, locks, jump gate, send policy,
// warning blink and the live preset switch.
#include <gtest/gtest.h>

#include <cmath>

#include "app/bpm_policy.h"
#include "fake_time.h"
#include "fakes.h"

namespace ritmora::test {
namespace {

// Wires the policy to a fake clock, view, engine and sender, with no application around it. The
// metronome and the policy take references to other members, so they have to stay declared below
// the ones they use. Tests set state directly in st, cfg and readings, then read the results from
// view, sends and engine_log.
struct PolicyRig {
    FakeTime time;
    AppState st;
    EngineReadings readings;
    SessionLinks links;
    Config cfg;
    RecordingView view;
    EngineLog engine_log;
    SendLog sends;
    int saves = 0;
    bool save_ok = true;
    int publishes = 0;
    FakeClick click{time};
    Metronome metronome{st, links, click, view, time, time};  // takes the period of each shown tempo
    BpmPolicy policy{st,
                     readings,
                     links,
                     cfg,
                     view,
                     metronome,
                     time,
                     [this] {
                         // Counts the attempt even when save_ok makes it fail, so a count of zero
                         // means that no save was tried.
                         ++saves;
                         return save_ok;
                     },
                     [this] { ++publishes; }};

    PolicyRig() {
        links.engine = std::make_unique<FakeEngine>(engine_log);
        links.sender = std::make_unique<FakeSender>(sends);
        st._running = true;
        // Set by hand because no start routine runs here; the auto-lock test expects this text to
        // come back.
        view.status = "Listening…";
    }
    double t0() const { return FakeTime::START; }
};

TEST(BpmPolicy, FactorLadderStaysWithinQuarterAndFour) {
    PolicyRig r;
    std::vector<double> up;
    for (int i = 0; i < 3; ++i) {
        r.policy.bpm_mul2();
        up.push_back(r.st._bpm_factor);
    }
    // From 1.0 the presses give 2, 4 and then 4 again, as the upper limit holds.
    EXPECT_EQ(up, (std::vector<double>{2.0, 4.0, 4.0}));
    EXPECT_TRUE(r.view.factor_active);

    PolicyRig d;
    std::vector<double> down;
    for (int i = 0; i < 3; ++i) {
        d.policy.bpm_div2();
        down.push_back(d.st._bpm_factor);
    }
    EXPECT_EQ(down, (std::vector<double>{0.5, 0.25, 0.25}));

    PolicyRig b;
    b.policy.bpm_div2();
    b.policy.bpm_mul2();
    // Halving and then doubling returns to exactly 1.0, and a factor of 1.0 counts as inactive.
    EXPECT_EQ(b.st._bpm_factor, 1.0);
    EXPECT_FALSE(b.view.factor_active);
}

TEST(BpmPolicy, FactorPressChangesNothingUntilTheNextReading) {
    PolicyRig r;
    r.policy.on_bpm_update(120.0);
    // Empties the log of the first send, so the last check sees only what the factor press causes.
    r.sends.take();
    r.policy.bpm_mul2();
    EXPECT_EQ(r.view.bpm_label, "120.00");
    EXPECT_EQ(r.st._metro_period_ms, 500);
    EXPECT_TRUE(r.sends.take().empty());
}

TEST(BpmPolicy, FactorBlinksInItsLastThreeSecondsAndExpiresAtTheNextReading) {
    PolicyRig r;
    r.cfg.multiplier_override_secs = 10.0;
    r.readings.set_acf(0.9, "");
    r.policy.bpm_mul2();
    // Blink ticks every 300 ms: steady active look before 7 s, alternating from 7 s to 10 s.
    int off_before = 0, off_inside = 0, on_inside = 0, off_after = 0;
    // Forty ticks reach 12 s. Those from 7.2 s to 9.9 s fall inside the blink window, ten in all,
    // so at least four of each look leaves some slack. The 0.01 s margins below keep rounding in
    // the summed time from putting a tick on the wrong side of a limit.
    for (int k = 1; k <= 40; ++k) {
        r.time.advance(0.3);
        r.policy.blink_tick();
        double t = r.time.now() - r.t0();
        if (t < 6.99)
            off_before += !r.view.factor_active;
        else if (t > 7.01 && t < 9.99)
            (r.view.factor_active ? on_inside : off_inside) += 1;
        else if (t > 10.01)
            off_after += !r.view.factor_active;
    }
    EXPECT_EQ(off_before, 0);
    EXPECT_GE(off_inside, 4);
    EXPECT_GE(on_inside, 4);
    EXPECT_EQ(off_after, 0) << "after the expiry the factor keeps its active look until a reading";
    EXPECT_EQ(r.st._bpm_factor, 2.0);
    // The expiry is acted on by the reading, before the factor is applied: 120 is shown as 120.00
    // and not as 240.00.
    r.policy.on_bpm_update(120.0);
    EXPECT_EQ(r.st._bpm_factor, 1.0);
    EXPECT_EQ(r.view.bpm_label, "120.00");
    EXPECT_FALSE(r.view.factor_active);
}

TEST(BpmPolicy, ReadingBeforeFactorExpiryKeepsTheFactor) {
    PolicyRig r;
    r.cfg.multiplier_override_secs = 10.0;
    r.policy.bpm_mul2();
    // 9.9 s is still inside the 10 s override, so the reading is doubled.
    r.time.advance(9.9);
    r.policy.on_bpm_update(120.0);
    EXPECT_EQ(r.view.bpm_label, "240.00");
}

TEST(BpmPolicy, TapsHalfASecondApartGive120AndALongPauseStartsANewSeries) {
    PolicyRig r;
    // One tap gives no interval and therefore no tempo, only the hint.
    r.policy.tap(r.t0());
    ASSERT_EQ(r.view.transients.size(), 1u);
    EXPECT_EQ(r.view.transients[0], std::make_pair(std::string("TAP — keep tapping…"), 3000));
    // Four taps span three intervals over 1.5 s: 3 x 60 / 1.5 = 120. The second tap already gives
    // 120 and the later ones repeat it, yet only one message is sent.
    for (double t : {0.5, 1.0, 1.5}) r.policy.tap(r.t0() + t);
    EXPECT_EQ(r.view.bpm_label, "120.00");
    EXPECT_EQ(r.st._metro_period_ms, 500);
    EXPECT_EQ(r.engine_log.injected.back(), 120.0);
    EXPECT_EQ(r.sends.of("bpm"), (std::vector<std::string>{"bpm 120.00"}));
    EXPECT_TRUE(std::isinf(r.st._tap_lock_until)) << "tap_override_secs 0 holds until stop";

    r.policy.tap(r.t0() + 4.5);  // 3 s after the last tap
    // The pause drops the earlier taps, so this one starts a series of its own. It shows the hint
    // again and leaves the old tempo on display.
    EXPECT_EQ(r.st._tap_times.size(), 1u);
    EXPECT_EQ(r.view.transients.size(), 2u);
    EXPECT_EQ(r.view.bpm_label, "120.00");
}

TEST(BpmPolicy, NinthTapDropsTheFirstFromTheAverage) {
    PolicyRig r;
    std::vector<double> ts{0.0, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0};
    for (double t : ts) r.policy.tap(r.t0() + t);
    EXPECT_EQ(r.view.bpm_label, "105.00");  // 7 intervals over 4 s
    // The taps kept now run from 1.0 s to 4.5 s: 7 x 60 / 3.5 = 120. Keeping all nine would give 8
    // x 60 / 4.5, about 106.67.
    r.policy.tap(r.t0() + 4.5);
    EXPECT_EQ(r.st._tap_times.size(), 8u);
    EXPECT_EQ(r.view.bpm_label, "120.00");  // the 1 s interval has gone
}

TEST(BpmPolicy, TappedTempoIsClampedToThePresetRangeBeforeTheFactor) {
    PolicyRig r;  // "Auto": 60 to 200
    r.policy.bpm_mul2();
    // Taps 0.25 s apart mean 240 BPM, clamped to 200 and then doubled to 400, a period of 60000 /
    // 400 = 150 ms. The engine receives the clamped tempo without the factor. Clamping after the
    // factor would show 200.
    for (int i = 0; i < 4; ++i) r.policy.tap(r.t0() + 0.25 * i);
    EXPECT_EQ(r.engine_log.injected.back(), 200.0);
    EXPECT_EQ(r.view.bpm_label, "400.00");
    EXPECT_EQ(r.st._metro_period_ms, 150);
    EXPECT_EQ(r.sends.of("bpm").back(), "bpm 400.00");
}

TEST(BpmPolicy, TapHoldIgnoresReadingsUntilItEnds) {
    PolicyRig r;
    r.cfg.tap_override_secs = 5.0;
    r.readings.set_acf(0.9, "");
    // The clock stands still during the taps, so the readings below come at 2 s, inside the 5 s
    // hold, and at 6 s, after it. A hold counted from the last tap time, 1.5 s, would still be
    // running at 6 s.
    for (int i = 0; i < 4; ++i) r.policy.tap(r.t0() + 0.5 * i);
    r.time.advance(2.0);
    r.policy.on_bpm_update(130.0);
    EXPECT_EQ(r.view.bpm_label, "120.00");
    r.time.advance(4.0);
    r.policy.on_bpm_update(130.0);
    EXPECT_EQ(r.view.bpm_label, "130.00");
}

TEST(BpmPolicy, JumpGateHoldsLowConfidenceJumpsAwayFromMetronomeAndOsc) {
    struct Case {
        double conf;
        int period;
        bool sent;
    };
    // Both cases jump from 120 to 140 and differ only in confidence. At 0.5 the period stays at
    // 500 ms and nothing is sent. At 0.8 it becomes 60000 / 140 = 428.57, cut to 428, and the
    // tempo goes out. The readout and the web value follow in both.
    for (const Case c : {Case{0.5, 500, false}, Case{0.8, 428, true}}) {
        PolicyRig r;
        r.readings.set_acf(0.9, "");
        r.policy.on_bpm_update(120.0);
        ASSERT_EQ(r.st._metro_period_ms, 500);
        r.sends.take();
        r.readings.set_acf(c.conf, "");
        r.policy.on_bpm_update(140.0);
        EXPECT_EQ(r.view.bpm_label, "140.00") << c.conf;
        EXPECT_EQ(r.st._web_bpm.load(), 140.0);
        EXPECT_EQ(r.st._metro_period_ms, c.period) << c.conf;
        EXPECT_EQ(!r.sends.of("bpm").empty(), c.sent) << c.conf;
    }
}

TEST(BpmPolicy, SmallChangesWaitForTheTenSecondKeepAlive) {
    PolicyRig r;
    r.readings.set_acf(0.9, "");
    r.policy.on_bpm_update(120.0);
    r.time.advance(1.0);
    // A change of 0.04 is below the 0.05 step, so the log still holds only the first send.
    r.policy.on_bpm_update(120.04);
    EXPECT_EQ(r.sends.take(), (std::vector<std::string>{"bpm 120.00"}));
    r.time.advance(8.99);
    r.policy.on_bpm_update(120.04);
    EXPECT_TRUE(r.sends.take().empty());
    r.time.advance(0.01);  // 10 s after the last send
    r.policy.on_bpm_update(120.04);
    EXPECT_EQ(r.sends.take(), (std::vector<std::string>{"bpm 120.04"}));
    // One second is far from the next keep-alive, so the send below is due to the change alone. It
    // is measured from 120.04, which the keep-alive made the new reference.
    r.time.advance(1.0);
    r.policy.on_bpm_update(120.09);  // exactly 0.05 from the last sent value
    EXPECT_EQ(r.sends.take(), (std::vector<std::string>{"bpm 120.09"}));
}

TEST(BpmPolicy, WithoutASenderNothingIsSentButTheReadoutFollows) {
    PolicyRig r;
    r.links.sender.reset();
    r.policy.on_bpm_update(100.0);
    EXPECT_EQ(r.view.bpm_label, "100.00");
    // The last sent value keeps its initial -1, since showing a tempo does not count as sending
    // it.
    EXPECT_EQ(r.st._last_sent_bpm, -1.0);
}

TEST(BpmPolicy, AutoLockIgnoresReadingsAndTheFirstAcceptedReadingRestoresTheStatus) {
    PolicyRig r;
    r.st._auto_locked = true;
    // The refused reading leaves its trace in the status line only; the tempo label keeps its
    // placeholder.
    r.policy.on_bpm_update(120.0);
    EXPECT_EQ(r.view.status, "Auto-Locked: Low confidence threshold");
    EXPECT_EQ(r.view.bpm_label, "--.-");
    r.policy.update_auto_lock_btn();
    EXPECT_EQ(r.view.look, LockLook::Auto);
    // Clearing the flag and updating the button changes the look but not the status text. That
    // returns with the next accepted reading.
    r.st._auto_locked = false;
    r.policy.update_auto_lock_btn();
    EXPECT_EQ(r.view.look, LockLook::Unlocked);
    r.policy.on_bpm_update(120.0);
    EXPECT_EQ(r.view.status, "Listening…");
    EXPECT_EQ(r.view.bpm_label, "120.00");
}

TEST(BpmPolicy, ManualLockTakesPrecedenceOverAutoLock) {
    PolicyRig r;
    r.policy.toggle_lock();
    EXPECT_EQ(r.view.look, LockLook::Locked);
    // Both locks are now set. The manual one decides the button's look and turns readings away
    // before the auto-lock branch can change the status.
    r.st._auto_locked = true;
    r.policy.update_auto_lock_btn();
    EXPECT_EQ(r.view.look, LockLook::Locked);
    r.policy.on_bpm_update(120.0);
    EXPECT_EQ(r.view.status, "Listening…") << "a locked reading does not reach the auto-lock status";
    r.policy.toggle_lock();
    EXPECT_EQ(r.view.look, LockLook::Unlocked);
    EXPECT_FALSE(r.st._bpm_locked);
}

TEST(BpmPolicy, LockBlinksBeforeItsExpiryAndTheNextReadingUnlocks) {
    PolicyRig r;
    r.cfg.lock_override_secs = 5.0;
    r.readings.set_acf(0.9, "");
    r.policy.on_bpm_update(120.0);
    r.policy.toggle_lock();
    int dim_before = 0, dim_inside = 0;
    // The lock ends at 5 s, so its blink window opens at 2 s. Sixteen ticks end at 4.8 s, with ten
    // of them, from 2.1 s on, inside the window. Stopping there leaves the lock in force for the
    // next check.
    for (int k = 1; k <= 16; ++k) {
        r.time.advance(0.3);
        r.policy.blink_tick();
        double t = r.time.now() - r.t0();
        if (t < 1.99)
            dim_before += r.view.look == LockLook::LockedDim;
        else if (t > 2.01 && t < 4.99)
            dim_inside += r.view.look == LockLook::LockedDim;
    }
    EXPECT_EQ(dim_before, 0);
    EXPECT_GE(dim_inside, 4);
    r.policy.on_bpm_update(125.0);
    EXPECT_EQ(r.view.bpm_label, "120.00") << "4.8 s: still locked";
    r.time.advance(0.3);
    // At 5.1 s a single reading both releases the lock and is shown; it is not used up by the
    // unlocking.
    r.policy.on_bpm_update(125.0);
    EXPECT_FALSE(r.st._bpm_locked);
    EXPECT_EQ(r.view.look, LockLook::Unlocked);
    EXPECT_EQ(r.view.bpm_label, "125.00");
}

TEST(BpmPolicy, TapStillSetsAndSendsWhileLocked) {
    PolicyRig r;
    r.policy.toggle_lock();
    // A manual lock holds back readings from the engine but not taps: one interval of 0.6 s gives
    // 100 BPM.
    for (int i = 0; i < 2; ++i) r.policy.tap(r.t0() + 0.6 * i);
    EXPECT_EQ(r.view.bpm_label, "100.00");
    EXPECT_EQ(r.sends.of("bpm"), (std::vector<std::string>{"bpm 100.00"}));
}

TEST(BpmPolicy, LivePresetSwitchCopiesSavesAppliesAndAnnounces) {
    PolicyRig r;
    r.policy.apply_preset_live("Rock / Live");
    EXPECT_EQ(r.cfg.preset, "Rock / Live");
    EXPECT_EQ(r.cfg.min_bpm.value, 65.0);
    EXPECT_TRUE(r.cfg.min_bpm.integer);
    EXPECT_EQ(r.cfg.div2_gate.value, 95.0);
    EXPECT_EQ(r.saves, 1);
    EXPECT_GE(r.publishes, 1);
    ASSERT_EQ(r.engine_log.presets.size(), 1u);
    // The engine gets the five numbers in a fixed order, with min_bpm first and div2_gate last.
    EXPECT_EQ(r.engine_log.presets[0], (std::vector<double>{65, 155, 100, 128, 95}));
    EXPECT_EQ(r.view.active_preset, "Rock / Live");
    EXPECT_EQ(r.view.transients.back(), std::make_pair(std::string("Preset: Rock / Live"), 2000));
}

TEST(BpmPolicy, LivePresetSwitchRefusals) {
    {
        PolicyRig r;  // unknown name
        r.policy.apply_preset_live("Polka");
        EXPECT_EQ(r.cfg.preset, "Auto");
        EXPECT_EQ(r.saves, 0);
        EXPECT_TRUE(r.view.transients.empty());
    }
    {
        PolicyRig r;  // the file cannot be written: the record changes, the engine and buttons do not
        r.save_ok = false;
        r.policy.apply_preset_live("Latin");
        EXPECT_EQ(r.cfg.preset, "Latin");
        EXPECT_EQ(r.cfg.max_bpm.value, 125.0);
        EXPECT_TRUE(r.engine_log.presets.empty());
        EXPECT_EQ(r.view.active_preset, "");
        EXPECT_TRUE(r.view.transients.empty());
    }
    {
        PolicyRig r;  // an entry without all five numbers is not switched to
        // Only two of the five numbers are present. The entry is refused before anything is
        // copied, so min_bpm stays at 60 and does not become 80.
        r.cfg.presets["Broken"] = Json{{"min_bpm", 80}, {"max_bpm", 120}};
        r.policy.apply_preset_live("Broken");
        EXPECT_EQ(r.cfg.preset, "Auto");
        EXPECT_EQ(r.cfg.min_bpm.value, 60.0);
        EXPECT_EQ(r.saves, 0);
    }
}

TEST(BpmPolicy, ClearingTheTapPriorKeepsTheHold) {
    PolicyRig r;
    for (int i = 0; i < 2; ++i) r.policy.tap(r.t0() + 0.5 * i);
    // Clears the prior in the engine only. The hold from the taps stays infinite, so readings are
    // still ignored afterwards.
    r.policy.reset_tap_prior();
    EXPECT_EQ(r.engine_log.cleared_priors, 1);
    EXPECT_TRUE(std::isinf(r.st._tap_lock_until));
}

}  // namespace
}  // namespace ritmora::test
