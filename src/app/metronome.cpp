/*
 * Runs the beat as a chain of one-shot timers and holds it to the music's phase. phase_correct
 * starts the chain from a predicted beat and afterwards nudges the pending tick; metro_tick counts
 * the bar, plans the next beat one period after the last planned instant and arms itself again.
 * The planned beat's sequence number in AppState ties together its tick, its messages handed ahead
 * and its click, so that a moved beat is not taken for a new one. A period of 0 or a cleared
 * running flag ends the chain.
 */
#include "app/metronome.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace ritmora {

namespace {
// Whole milliseconds from now to an instant, truncated, kept within what a timer accepts.
int ms_until(double instant, double now) {
    double ms = (instant - now) * 1000.0;
    // Non-finite values are caught and the rest clamped before the cast, since converting a double
    // outside int's range is undefined; 0.0129 s gives 12.
    if (!std::isfinite(ms)) return 0;
    return static_cast<int>(std::clamp(ms, -2.0e9, 2.0e9));
}
}  // namespace

Metronome::Metronome(AppState& st, SessionLinks& links, ClickPlayer& click, ControlView& view, const Clock& clock,
                     Timers& timers)
    : st_(st), links_(links), click_(click), view_(view), clock_(clock), timers_(timers) {}

void Metronome::arm_tick(int ms) {
    st_._metro_id = timers_.after_ms(ms, [this] {
        // The timer is spent, and an id of 0 is what tells phase_correct that no tick is pending.
        st_._metro_id = 0;
        metro_tick();
    });
}

void Metronome::cancel_tick_timer() {
    if (st_._metro_id) timers_.cancel(st_._metro_id);
    st_._metro_id = 0;
}

void Metronome::cancel_tick() {
    cancel_tick_timer();
    if (st_._osc_beat_seq >= 0)
        if (OscOut* s = links_.sender.get()) s->cancel_beats();
    st_._osc_beat_seq = -1;
}

void Metronome::stop_beats() {
    cancel_tick();
    // With a zero period phase_correct and metro_tick return at once, so a late prediction cannot
    // start the chain again.
    st_._metro_period_ms = 0;
}

void Metronome::hand_beat(double at, std::int64_t seq) {
    OscOut* s = links_.sender.get();
    if (!s) return;
    // The bar position runs from 1 to 4: a forgotten bar (-1) and a last beat (3) both give 1.
    s->send_beat_at(at, (st_._bar_beat + 1) % 4 + 1, seq);
    st_._osc_beat_seq = seq;
}

void Metronome::cancel_click_trigger() {
    if (st_._click_trigger_id) timers_.cancel(st_._click_trigger_id);
    st_._click_trigger_id = 0;
}

void Metronome::phase_correct(double beat_abs) {
    const int period_ms = st_._metro_period_ms;
    if (!st_._running || period_ms <= 0 || !std::isfinite(beat_abs)) return;
    const double now = clock_.now();
    if (now < st_._tap_lock_until || st_._bpm_locked || st_._auto_locked) {
        forget_runs();  // a run of agreeing errors is one without a pause
        return;
    }
    const double T = period_ms / 1000.0;
    if (st_._metro_id == 0) {
        forget_runs();
        double next = beat_abs;
        if (next - now < START_LEAD_S) {
            // Whole periods up to the lead at once, then step for the exact boundary.
            double k = std::floor((now + START_LEAD_S - next) / T);
            // With T 0.5 and a prediction 1.3 s in the past, k is 2 and the loop below adds one
            // more period, so the first tick is planned 0.2 s ahead.
            if (k > 0) next += k * T;
            while (next - now < START_LEAD_S) next += T;
        }
        st_._next_tick_time = next;
        arm_tick(std::max(START_MIN_DELAY_MS, ms_until(next, now)));
        st_._click_beat_seq += 1;
        hand_beat(next, st_._click_beat_seq);
        schedule_click_trigger(next, (st_._bar_beat + 1) % 4, st_._click_beat_seq);
        return;
    }
    // With T 0.5 an error of 0.30 folds to -0.20, as the prediction is nearer to a neighbouring
    // beat; that is above the tolerance and below 0.225, so the tick moves by -0.14.
    double error = beat_abs - st_._next_tick_time;
    error -= T * std::nearbyint(error / T);  // fold into one period around zero, halves to even
    const double shift = share_to_correct(error, T);
    if (shift != 0.0) {
        cancel_tick_timer();
        // A pull backwards could land in the past, so the corrected tick stays at least 10 ms
        // ahead.
        const double corrected = std::max(now + CORRECTED_LEAD_S, st_._next_tick_time + shift);
        st_._next_tick_time = corrected;
        arm_tick(std::max(TICK_MIN_DELAY_MS, ms_until(corrected, now)));
        // The beat keeps its number at its new instant; one that was not handed ahead is left for
        // its tick to send.
        if (st_._osc_beat_seq == st_._click_beat_seq) hand_beat(corrected, st_._click_beat_seq);
        schedule_click_trigger(corrected, (st_._bar_beat + 1) % 4, st_._click_beat_seq);
    }
}

void Metronome::forget_runs() {
    large_errors_ = 0;
    settled_count_ = 0;
}

double Metronome::share_to_correct(double error, double T) {
    const double size = std::fabs(error);
    if (size >= PHASE_IGNORE_FRAC * T) {
        settled_count_ = 0;
        // The difference is folded too, because errors near half a period flip sign: with T 0.5,
        // 0.24 and -0.24 are only 0.02 apart and count as agreeing.
        double spread = error - last_large_error_;
        spread -= T * std::nearbyint(spread / T);
        large_errors_ = large_errors_ > 0 && std::fabs(spread) <= PHASE_TOLERANCE_S ? large_errors_ + 1 : 1;
        last_large_error_ = error;
        if (large_errors_ < PHASE_PERSIST) return 0.0;
        large_errors_ = 0;
        return PHASE_GAIN * error;
    }
    large_errors_ = 0;
    if (size > PHASE_TOLERANCE_S) {
        settled_count_ = 0;
        return PHASE_GAIN * error;
    }
    // A tolerated error: a steady offset that a run of predictions agrees on is taken out.
    settled_[static_cast<std::size_t>(settled_count_++)] = error;
    if (settled_count_ < PHASE_SETTLE_RUN) return 0.0;
    settled_count_ = 0;
    const std::span<const double> run(settled_);
    const auto [lo, hi] = std::minmax_element(run.begin(), run.end());
    double mean = 0.0;
    for (double e : run) mean += e / static_cast<double>(run.size());
    // Errors of 0.010, 0.012, 0.011 and 0.013 spread over 0.003 with a mean of 0.0115, so the tick
    // moves by about 0.008.
    if (*hi - *lo > PHASE_TOLERANCE_S || std::fabs(mean) < PHASE_SETTLE_MIN_S) return 0.0;
    return PHASE_GAIN * mean;
}

void Metronome::metro_tick() {
    const int period_ms = st_._metro_period_ms;
    if (!st_._running || period_ms <= 0) {
        st_._metro_id = 0;
        return;
    }
    st_._bar_beat = (st_._bar_beat + 1) % 4;
    view_.update_bar();
    flash_beat();
    OscOut* s = links_.sender.get();
    if (s && st_._osc_beat_seq != st_._click_beat_seq) {
        s->send_beat();
        s->send_bar_beat(st_._bar_beat + 1);
    }
    st_._osc_beat_seq = -1;
    const double now = clock_.now();
    const double T = period_ms / 1000.0;
    // Counted from the planned instant, not from now, so a late timer does not shift the beats
    // after it. If next is 1.2 s behind with T 0.5, three periods are added and it lands 0.3 s
    // ahead.
    double next = st_._next_tick_time + T;
    if (now - next > MAX_CATCH_UP_S) next += std::ceil((now - next) / T) * T;
    st_._next_tick_time = next;
    arm_tick(std::max(TICK_MIN_DELAY_MS, ms_until(next, now)));
    st_._click_beat_seq += 1;
    hand_beat(next, st_._click_beat_seq);
    schedule_click_trigger(next, (st_._bar_beat + 1) % 4, st_._click_beat_seq);
}

void Metronome::resync() {
    if (!st_._running || st_._metro_period_ms <= 0) return;
    cancel_tick();
    forget_runs();
    // The metro_tick call below advances this to 0, the first beat of the bar, and plans the
    // following beat one period from now.
    st_._bar_beat = 3;
    st_._next_tick_time = clock_.now();
    if (st_._click_enabled) {
        // fire_click zeroes the trigger id, so a timer left pending could no longer be cancelled
        // and would click again.
        cancel_click_trigger();
        st_._click_beat_seq += 1;
        fire_click(0, st_._click_beat_seq);
    }
    metro_tick();
    if (OscOut* s = links_.sender.get()) s->send_resync();
}

void Metronome::schedule_click_trigger(double beat_time, int bar_beat, std::int64_t seq) {
    // The latency lead lets a click fire before its tick; a correction arriving in between asks
    // for the same number again.
    if (seq == st_._click_fired_seq && st_._click_trigger_id == 0) return;  // already played
    // A trigger still pending for an earlier beat belongs to the beat ticking now (its timer
    // came due in the same millisecond as the tick): it plays now instead of being lost.
    if (st_._click_trigger_id && st_._click_trigger_seq < seq) {
        timers_.cancel(st_._click_trigger_id);
        fire_click(st_._click_trigger_bar, st_._click_trigger_seq);
    }
    cancel_click_trigger();
    if (!st_._click_enabled || !click_.stream_open()) return;
    // The click starts early by the output latency so that it is heard on the beat; if that
    // instant has passed, it plays at once.
    const int ms = std::max(0, ms_until(beat_time - st_._click_output_latency, clock_.now()));
    st_._click_trigger_seq = seq;
    st_._click_trigger_bar = bar_beat;
    st_._click_trigger_id = timers_.after_ms(ms, [this, bar_beat, seq] { fire_click(bar_beat, seq); });
}

void Metronome::fire_click(int bar_beat, std::int64_t seq) {
    st_._click_trigger_id = 0;
    st_._click_fired_seq = seq;
    if (st_._click_enabled) click_.play(bar_beat == 0);
}

void Metronome::flash_beat() { st_._beat_flash_until = clock_.now() + FLASH_S; }

}  // namespace ritmora
