// The metronome on simulated time: start, phase correction with folding, bar counting, resync,
// click arming and the catch-up after a stall.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "app/metronome.h"
#include "fake_time.h"
#include "fakes.h"

namespace ritmora::test {
namespace {

// Runs a metronome on simulated time. The same FakeTime goes in twice at the end of the
// constructor call, so reading the time and scheduling timers cannot drift apart. Members are
// built in declaration order, so metro must stay after the objects it is given, and click after
// time.
struct MetroRig {
    FakeTime time;
    AppState st;
    SessionLinks links;
    SendLog sends;
    FakeClick click{time};
    RecordingView view;
    Metronome metro{st, links, click, view, time, time};

    // Marks the state as running and sets the period directly, so no session is needed. A period
    // of 0 gives a rig that runs but has no tempo yet.
    explicit MetroRig(int period_ms = 500) {
        links.sender = std::make_unique<FakeSender>(sends, &time);
        st._running = true;
        st._metro_period_ms = period_ms;
    }
    double t0() const { return FakeTime::START; }
    // Reads the bar messages without emptying the log; tests call sends.take() when they want to
    // count from a fresh start.
    std::vector<std::string> bars() { return sends.of("bar"); }
};

TEST(Metronome, FirstPredictionStartsOnePeriodAheadAsAnAccentedBeatOne) {
    MetroRig r;
    r.st._click_enabled = true;
    // The prediction is only 5 ms ahead, too close to schedule, so the tick goes one 500 ms period
    // later: 0.005 + 0.500 = 0.505 s.
    r.metro.phase_correct(r.t0() + 0.005);
    EXPECT_NEAR(r.st._next_tick_time - r.t0(), 0.505, 1e-6);
    ASSERT_NE(r.st._metro_id, 0u);
    EXPECT_NEAR(*r.time.delay_of(r.st._metro_id), 505, 1);
    EXPECT_EQ(r.st._click_beat_seq, 1);
    r.time.advance(0.505);
    EXPECT_EQ(r.sends.take(), (std::vector<std::string>{"beat", "bar 1"}));
    // The state counts beats from 0 while the messages count from 1, so "bar 1" goes with
    // _bar_beat 0.
    EXPECT_EQ(r.st._bar_beat, 0);
    ASSERT_EQ(r.click.plays.size(), 1u);
    EXPECT_TRUE(r.click.plays[0].accent);
    EXPECT_NEAR(r.click.plays[0].at - r.t0(), 0.505, 1e-6);
    EXPECT_NEAR(r.st._beat_flash_until - r.time.now(), 0.08, 1e-6);
}

TEST(Metronome, StartTimerWaitsAtLeast20ms) {
    MetroRig r;
    // 30.5 ms ahead is over the 20 ms lead, so the prediction is used as it is. The timer delay is
    // in whole milliseconds, cut down to 30.
    r.metro.phase_correct(r.t0() + 0.0305);
    EXPECT_EQ(r.time.delay_of(r.st._metro_id), 30);
    MetroRig close;
    close.metro.phase_correct(close.t0() + 0.015);  // under the 20 ms lead: one period later
    EXPECT_NEAR(close.st._next_tick_time - close.t0(), 0.515, 1e-6);
    MetroRig far(500);
    // 100 s back is 200 periods. Whole periods are added until the tick lies at least 20 ms ahead,
    // so it must land within one period of that lead, below 520 ms.
    far.metro.phase_correct(far.t0() - 100.0);  // a prediction far in the past still lands ahead
    double ahead = far.st._next_tick_time - far.t0();
    EXPECT_GE(ahead, 0.02);
    EXPECT_LT(ahead, 0.52);
}

// With a 500 ms period, an error of 100 ms moves the tick by 0.7 of it, 70 ms. An error of 300 ms
// is nearer to the following beat, so it folds to -200 ms and moves the tick by -140 ms. 20 ms is
// within the tolerance and 240 ms is too large for a single prediction, so both leave the tick
// alone.
TEST(Metronome, PhaseErrorsAreToleratedCorrectedFoldedOrIgnored) {
    struct Case {
        double error, moved;
    };
    for (const Case c :
         {Case{0.020, 0.0}, Case{0.100, 0.070}, Case{0.240, 0.0}, Case{0.300, -0.140}, Case{-0.100, -0.070}}) {
        MetroRig r;
        // A start 400 ms ahead leaves room for the negative corrections; the largest one here,
        // -140 ms, still ends well after the current time.
        r.metro.phase_correct(r.t0() + 0.400);
        const double planned = r.st._next_tick_time;
        const TimerId before = r.st._metro_id;
        r.metro.phase_correct(planned + c.error);
        EXPECT_NEAR(r.st._next_tick_time - planned, c.moved, 1e-6) << c.error;
        // An unmoved tick must also keep its timer. A new id would show that the timer was
        // cancelled and armed again for nothing.
        if (c.moved == 0.0)
            EXPECT_EQ(r.st._metro_id, before) << c.error;
        else
            EXPECT_EQ(r.time.delay_of(r.st._metro_id), static_cast<int>((r.st._next_tick_time - r.time.now()) * 1000));
    }
}

// Predictions with these phase errors, each against the tick planned at the time, after a start
// at period 500 ms: how far the last one moved the tick.
struct ErrorRun {
    const char* name;
    std::vector<double> errors;
    double moved;
};
// Takes the planned tick again before each prediction, so every error is relative to the tick as
// already corrected, and the result holds only the last step. Time does not advance, so no tick
// fires in between.
double moved_by_last(const std::vector<double>& errors) {
    MetroRig r;
    r.metro.phase_correct(r.t0() + 0.400);
    double before = r.st._next_tick_time;
    for (double e : errors) {
        before = r.st._next_tick_time;
        r.metro.phase_correct(before + e);
    }
    return r.st._next_tick_time - before;
}

TEST(Metronome, LargeErrorsAreIgnoredUnlessARunOfThemAgrees) {
    // Period 500 ms: errors from 225 ms on are ignored one by one; three in a row that agree
    // (within 30 ms, across the fold) are the music's phase, and the third is corrected.
    const ErrorRun cases[] = {
        {"three that agree", {0.240, 0.235, 0.245}, 0.7 * 0.245},
        {"three across the fold", {0.240, -0.245, 0.235}, 0.7 * 0.235},
        {"two only", {0.240, 0.240}, 0.0},
        {"three that disagree", {0.226, -0.240, 0.226}, 0.0},
        {"a tolerated one breaks the run", {0.240, 0.010, 0.240, 0.240}, 0.0},
        {"a fourth after the correction starts a new run", {0.240, 0.240, 0.240, 0.230}, 0.0},
    };
    for (const ErrorRun& c : cases) EXPECT_NEAR(moved_by_last(c.errors), c.moved, 1e-6) << c.name;
}

TEST(Metronome, AHoldBetweenLargeErrorsStartsTheirRunAgain) {
    // Two large errors, then a prediction during a lock (or not), then a third large error.
    for (const bool held : {false, true}) {
        MetroRig r;
        r.metro.phase_correct(r.t0() + 0.400);
        r.metro.phase_correct(r.st._next_tick_time + 0.240);
        r.metro.phase_correct(r.st._next_tick_time + 0.240);
        r.st._bpm_locked = held;
        // This prediction would be the third that agrees. During the lock it moves nothing, and it
        // also forgets the two before it, so the one after the lock counts as the first of a new
        // run.
        if (held) r.metro.phase_correct(r.st._next_tick_time + 0.240);
        r.st._bpm_locked = false;
        const double before = r.st._next_tick_time;
        r.metro.phase_correct(before + 0.240);
        EXPECT_NEAR(r.st._next_tick_time - before, held ? 0.0 : 0.7 * 0.240, 1e-6) << held;
    }
}

// The steady cases move by the mean: 20, 22, 18 and 20 ms average 20 ms, so the tick moves 14 ms.
// 28 and -15 ms are 43 ms apart, over the 30 ms spread, and the 1.5 ms mean in the "under 2 ms"
// case is too small to act on. In both restart cases only three errors follow the interruption,
// one short of the four needed.
TEST(Metronome, AToleratedOffsetThatARunOfPredictionsAgreesOnIsTakenOut) {
    // Errors up to 30 ms are left alone one by one; four in a row whose spread is within 30 ms
    // move the tick by 0.7 of their mean, unless that mean is under 2 ms.
    const ErrorRun cases[] = {
        {"a steady 20 ms late", {0.020, 0.022, 0.018, 0.020}, 0.7 * 0.020},
        {"a steady 25 ms early", {-0.025, -0.020, -0.030, -0.025}, 0.7 * -0.025},
        {"three only", {0.020, 0.020, 0.020}, 0.0},
        {"spread wider than the tolerance", {0.028, -0.015, 0.020, 0.020}, 0.0},
        {"under 2 ms", {0.001, 0.002, 0.001, 0.002}, 0.0},
        {"a correction restarts the run", {0.020, 0.020, 0.100, 0.020, 0.020, 0.020}, 0.0},
        {"a large error restarts the run", {0.020, 0.020, 0.240, 0.020, 0.020, 0.020}, 0.0},
    };
    for (const ErrorRun& c : cases) EXPECT_NEAR(moved_by_last(c.errors), c.moved, 1e-6) << c.name;
}

TEST(Metronome, JoinsTheMusicFromHalfABeatOffOrFromASteadyOffset) {
    // Beats every 500 ms from t0; the engine predicts them every 350 ms with a few ms of noise.
    // A metronome that started half a beat off, or 25 ms late, ends up on them and stays there.
    for (const double start_offset : {0.250, 0.025, -0.240}) {
        MetroRig r;
        // The fixed seed gives the same noise on each run, so a failure can be repeated.
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> noise(-0.004, 0.004);
        r.metro.phase_correct(r.t0() + 0.5 + start_offset);
        std::vector<double> errors;
        for (int i = 0; i < 60; ++i) {
            r.time.advance(0.35);
            // Finds the first beat strictly after now. At 0.35 s, 0.7 rounds up to 1, so the beat
            // is at 0.5 s. The small addition makes an instant exactly on a beat choose the
            // following one instead of itself.
            const double next_beat = r.t0() + 0.5 * std::ceil((r.time.now() - r.t0()) / 0.5 + 1e-9);
            r.metro.phase_correct(next_beat + noise(rng));
            // The first 30 predictions, 10.5 s, are left for settling. After that, std::remainder
            // gives the signed distance to the nearest beat, so a tick just before a beat counts
            // as a small negative error rather than nearly a whole period.
            if (i >= 30) errors.push_back(std::remainder(r.st._next_tick_time - r.t0(), 0.5));
        }
        for (double e : errors) EXPECT_LT(std::fabs(e), 0.012) << start_offset;
    }
}

TEST(Metronome, CorrectionNeverPlacesTheTickInThePast) {
    MetroRig r;
    r.metro.phase_correct(r.t0() + 0.400);
    r.time.advance(0.395);
    // The tick is 5 ms away when an error of -200 ms asks for a move of -140 ms, which would land
    // 135 ms in the past. The tick is placed 10 ms from now instead.
    r.metro.phase_correct(r.st._next_tick_time - 0.2);
    EXPECT_NEAR(r.st._next_tick_time - r.time.now(), 0.01, 1e-6);
}

TEST(Metronome, BarMessagesRunWithoutGapsWhateverTheCorrections) {
    MetroRig r;
    std::mt19937 rng(7);
    // The range reaches tolerated, corrected and ignored errors alike, so the bar count is checked
    // across all three.
    std::uniform_real_distribution<double> jitter(-0.24, 0.24);
    r.metro.phase_correct(r.t0() + 0.1);
    for (int i = 0; i < 400; ++i) {
        // 137 ms does not divide the 500 ms period, so predictions arrive at changing points of
        // the beat. 400 steps cover about 55 s, some 109 beats without corrections; the bound of
        // 80 leaves room for ticks being moved.
        r.time.advance(0.137);
        r.metro.phase_correct(r.st._next_tick_time + jitter(rng));
    }
    auto bars = r.bars();
    ASSERT_GT(bars.size(), 80u);
    for (std::size_t i = 0; i < bars.size(); ++i) EXPECT_EQ(bars[i], "bar " + std::to_string(i % 4 + 1)) << i;
    EXPECT_EQ(r.sends.of("beat").size(), bars.size());
}

TEST(Metronome, TicksFollowThePlannedScheduleNotTheTimerLateness) {
    MetroRig r;
    r.metro.phase_correct(r.t0() + 0.5);
    const double first = r.st._next_tick_time;
    r.time.advance(0.5);
    EXPECT_NEAR(r.st._next_tick_time, first + 0.5, 1e-6);
    // In rig time the clock goes from 0.5 to 1.3 s past a tick planned for 1.0 s. The following
    // tick must be at 1.5 s; planning from the late instant would give 1.8 s and make the lateness
    // permanent.
    r.time.jump(0.8);  // the UI thread runs the tick planned for first + 0.5 s 300 ms late
    r.time.advance(0.001);
    EXPECT_NEAR(r.st._next_tick_time, first + 1.0, 1e-6) << "the late tick plans from its planned instant";
}

TEST(Metronome, PeriodChangeAppliesFromTheNextScheduleStep) {
    MetroRig r;
    r.metro.phase_correct(r.t0() + 0.5);
    const double pending = r.st._next_tick_time;
    r.st._metro_period_ms = 400;
    EXPECT_EQ(r.st._next_tick_time.load(), pending);
    // The pending tick still fires at its old instant. Only then is the new period read, so the
    // next one follows 400 ms later.
    r.time.advance(0.5);
    EXPECT_NEAR(r.st._next_tick_time, pending + 0.4, 1e-6);
}

TEST(Metronome, LateTicksCatchUpOneMillisecondApartButALongStallSkipsAhead) {
    MetroRig r(100);
    r.metro.phase_correct(r.t0() + 0.1);
    r.time.advance(0.1);
    r.sends.take();
    // The clock goes from 0.10 to 0.45 s, past the ticks planned for 0.2, 0.3 and 0.4 s. The next
    // 4 ms give them time to run one after another.
    r.time.jump(0.35);  // a short stall: three beats are overdue
    r.time.advance(0.004);
    EXPECT_EQ(r.sends.of("beat").size(), 3u);
    r.sends.take();
    r.time.jump(30.0);  // a suspended machine: the missed beats are not sent in a burst
    r.time.advance(0.002);
    EXPECT_EQ(r.sends.of("beat").size(), 1u);
    EXPECT_GT(r.st._next_tick_time, r.time.now());
    r.sends.take();
    // Ten bars in one second at a 100 ms period show that the normal pace is back after the skip.
    r.time.advance(1.0);
    auto bars = r.bars();
    EXPECT_EQ(bars.size(), 10u);
}

TEST(Metronome, ResyncSendsBeatThenBarOneThenResyncAndShowsBeatOne) {
    MetroRig r;
    r.metro.phase_correct(r.t0() + 0.25);
    r.time.advance(0.25 + 0.5 * 2);  // beats 1, 2, 3
    r.sends.take();
    // Taken before the resync, so the later comparison proves that the resync itself refreshed the
    // bar display.
    const int updates = r.view.bar_updates;
    r.time.advance(0.1);
    r.metro.resync();
    EXPECT_EQ(r.sends.take(), (std::vector<std::string>{"beat", "bar 1", "resync"}));
    EXPECT_EQ(r.st._bar_beat, 0);
    EXPECT_GT(r.view.bar_updates, updates);
    EXPECT_NEAR(r.st._next_tick_time - r.time.now(), 0.5, 1e-6);
    // The resync counted as beat 1 and planned the next tick one full period later, so the count
    // goes on with beat 2.
    r.time.advance(0.5);
    EXPECT_EQ(r.sends.take(), (std::vector<std::string>{"beat", "bar 2"}));
}

TEST(Metronome, ResyncDoesNothingWhileStoppedOrWithoutAPeriod) {
    MetroRig stopped;
    stopped.st._running = false;
    stopped.metro.resync();
    MetroRig no_period(0);
    no_period.metro.resync();
    EXPECT_TRUE(stopped.sends.take().empty());
    EXPECT_TRUE(no_period.sends.take().empty());
    EXPECT_EQ(no_period.st._metro_id, 0u);
}

TEST(Metronome, ResyncWorksDuringALockAndStartsAMetronomeThatIsOff) {
    MetroRig r;
    // The lock is set before the first prediction, so nothing has started the metronome when the
    // resync comes.
    r.st._bpm_locked = true;
    r.metro.phase_correct(r.t0() + 0.3);
    EXPECT_EQ(r.st._metro_id, 0u) << "a held prediction does not start the metronome";
    r.metro.resync();
    EXPECT_NE(r.st._metro_id, 0u);
    EXPECT_EQ(r.sends.take(), (std::vector<std::string>{"beat", "bar 1", "resync"}));
}

TEST(Metronome, HoldsPausePhaseCorrectionButTheTicksGoOn) {
    for (int hold = 0; hold < 3; ++hold) {
        MetroRig r;
        r.metro.phase_correct(r.t0() + 0.5);
        if (hold == 0) r.st._bpm_locked = true;
        if (hold == 1) r.st._auto_locked = true;
        // The tap lock is an instant rather than a flag; 100 s ahead keeps it in force for the
        // whole test.
        if (hold == 2) r.st._tap_lock_until = r.t0() + 100.0;
        const double planned = r.st._next_tick_time;
        r.metro.phase_correct(planned + 0.1);
        EXPECT_EQ(r.st._next_tick_time.load(), planned) << hold;
        // Ticks are due at 0.5, 1.0, 1.5 and 2.0 s, which makes the four beats. The correction of
        // 70 ms that the prediction would normally cause is held back.
        r.time.advance(2.0);
        EXPECT_EQ(r.sends.of("beat").size(), 4u) << hold;
    }
}

TEST(Metronome, TickWithoutPeriodEndsTheMetronomeButTheArmedClickStillPlaysOnce) {
    MetroRig r;
    r.st._click_enabled = true;
    r.metro.phase_correct(r.t0() + 0.5);
    r.time.advance(0.5);
    ASSERT_EQ(r.click.plays.size(), 1u);
    // Cancels only the tick timer. The click for the following beat was armed by the last tick on
    // a timer of its own, so it still plays while no further beat is sent.
    r.metro.cancel_tick();
    r.st._metro_period_ms = 0;
    r.st._bar_beat = -1;
    r.time.advance(2.0);
    EXPECT_EQ(r.click.plays.size(), 2u);
    EXPECT_EQ(r.sends.of("beat").size(), 1u);
    r.st._metro_period_ms = 500;
    r.metro.phase_correct(r.time.now() + 0.2);
    r.time.advance(0.2);
    EXPECT_EQ(r.bars().back(), "bar 1") << "the metronome restarts at beat 1";
}

TEST(Metronome, ClickIsArmedLatencyEarlyAndEachBeatPlaysOnce) {
    MetroRig r;
    r.st._click_enabled = true;
    r.st._click_output_latency = 0.080;
    r.metro.phase_correct(r.t0() + 0.5);
    ASSERT_NE(r.st._click_trigger_id, 0u);
    // The click is due 80 ms before the tick, at 0.500 - 0.080 = 0.420 s, so that after the output
    // latency it is heard on the beat.
    EXPECT_NEAR(*r.time.due_of(r.st._click_trigger_id) - r.t0(), 0.420, 1e-3);
    std::vector<double> ticks;
    for (int beat = 0; beat < 8; ++beat) {
        const double planned = r.st._next_tick_time;
        ticks.push_back(planned);
        r.time.advance_to(planned - 0.05);  // the click of this beat has gone out
        // A late prediction for the same beat moves the tick but must not play the click again.
        r.metro.phase_correct(planned + 0.06);
        // The 60 ms error moves the tick by 42 ms. Going 1 ms past the moved tick lets it run and
        // plan the next beat before the loop reads it.
        r.time.advance_to(r.st._next_tick_time + 0.001);
    }
    ASSERT_EQ(r.click.plays.size(), ticks.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        // Compares with the tick as planned before the late correction, because the click had
        // already gone out by then. The tolerance covers timer delays in whole milliseconds.
        EXPECT_NEAR(ticks[i] - r.click.plays[i].at, 0.080, 1.5e-3) << i;
        EXPECT_EQ(r.click.plays[i].accent, i % 4 == 0) << i;
    }
}

TEST(Metronome, CorrectionBeforeTheClickMovesTheArmedClick) {
    MetroRig r;
    r.st._click_enabled = true;
    r.st._click_output_latency = 0.080;
    r.metro.phase_correct(r.t0() + 0.5);
    r.time.advance(0.1);
    r.metro.phase_correct(r.st._next_tick_time + 0.1);
    EXPECT_NEAR(*r.time.due_of(r.st._click_trigger_id) - (r.st._next_tick_time - 0.08), 0.0, 1.5e-3);
    // The correction moves the tick from 0.50 to 0.57 s and the click to 0.49 s. This stops at
    // 0.55 s, between the two, so _next_tick_time still belongs to the beat whose click just
    // played.
    r.time.advance(0.45);
    ASSERT_EQ(r.click.plays.size(), 1u);
    EXPECT_NEAR(r.click.plays[0].at, r.st._next_tick_time - 0.08, 1.5e-3);
    EXPECT_EQ(r.st._click_fired_seq, 1);
}

TEST(Metronome, ResyncFiresTheDownbeatClickAtOnce) {
    MetroRig r;
    r.st._click_enabled = true;
    r.metro.phase_correct(r.t0() + 0.5);
    r.time.advance(0.2);
    r.metro.resync();
    ASSERT_EQ(r.click.plays.size(), 1u);
    EXPECT_TRUE(r.click.plays[0].accent);
    EXPECT_EQ(r.click.plays[0].at, r.time.now());
    // Runs past 0.5 s, where the click armed before the resync was due. A total of two plays shows
    // that the old one was dropped and only the new beat 2 clicked.
    r.time.advance(0.5);
    EXPECT_EQ(r.click.plays.size(), 2u);
    EXPECT_FALSE(r.click.plays[1].accent);
}

TEST(Metronome, NoClickIsArmedWhileTheClickIsOffOrHasNoStream) {
    MetroRig r;
    r.click.open = false;
    // The click is enabled, so the closed stream alone must keep the trigger from being armed.
    r.st._click_enabled = true;
    r.metro.phase_correct(r.t0() + 0.5);
    EXPECT_EQ(r.st._click_trigger_id, 0u);
    r.time.advance(2.0);
    EXPECT_TRUE(r.click.plays.empty());
}

}  // namespace
}  // namespace ritmora::test
