#pragma once
// The metronome: a chain of one-shot timers, each aimed at an absolute planned instant, pulled
// into phase by the engine's beat predictions; the four-beat bar counter, resync, the beat
// flash and the arming of the click with beat sequence numbers against double clicks.
// The beat and bar messages of each planned beat are handed to the sender one beat ahead, to be
// sent at their instant by its worker, so a busy UI thread does not delay them; a beat that
// could not be handed ahead (resync) is sent when its tick runs.
// Thread contract: UI thread only. The one writer of AppState's beat fields (`_metro_period_ms`,
// `_bar_beat`, `_next_tick_time`, `_beat_flash_until`, the tick and click-trigger ids and sequence
// numbers); the web thread reads the atomics among them.

#include <array>
#include <cstdint>

#include "app/app_state.h"
#include "app/control_view.h"
#include "app/session_ports.h"
#include "app/timing.h"

namespace ritmora {

class Metronome {
public:
    static constexpr double START_LEAD_S = 0.02;  // first tick at least this far ahead
    static constexpr int START_MIN_DELAY_MS = 20;
    static constexpr double PHASE_TOLERANCE_S = 0.03;  // errors up to this are left alone
    static constexpr double PHASE_IGNORE_FRAC = 0.45;  // errors of this share of a period or more are ignored
    static constexpr double PHASE_GAIN = 0.7;          // share of the error a correction removes
    static constexpr double CORRECTED_LEAD_S = 0.01;
    static constexpr int TICK_MIN_DELAY_MS = 1;
    static constexpr double FLASH_S = 0.08;
    // This many large errors in a row that agree with each other (within the tolerance) are the
    // music's phase, not a stray prediction: the last of them is corrected like a smaller one, so
    // the metronome does not stay locked half a beat off.
    static constexpr int PHASE_PERSIST = 3;
    // Errors within the tolerance are left alone one by one; when this many in a row agree
    // (their spread within the tolerance) on an offset of at least PHASE_SETTLE_MIN_S, the same
    // share of their mean is taken out, so a steady offset does not stay.
    static constexpr int PHASE_SETTLE_RUN = 4;
    static constexpr double PHASE_SETTLE_MIN_S = 0.002;
    // A schedule further behind than this (a suspended machine) skips the missed beats instead
    // of sending them in a burst.
    static constexpr double MAX_CATCH_UP_S = 1.0;

    Metronome(AppState& st, SessionLinks& links, ClickPlayer& click, ControlView& view, const Clock& clock,
              Timers& timers);

    void phase_correct(double beat_abs);
    void metro_tick();
    void resync();
    void schedule_click_trigger(double beat_time, int bar_beat, std::int64_t seq);
    void fire_click(int bar_beat, std::int64_t seq);
    void flash_beat();
    // Cancels the pending tick and its beat message (stop, no-beat); the armed click of the next
    // beat stays.
    void cancel_tick();
    // Cancels the pending click trigger (the click turned off).
    void cancel_click_trigger();
    // The period of the tempo shown; 0 means no metronome.
    void set_period_ms(int ms) { st_._metro_period_ms = ms; }
    // No metronome any more (stop, no beat): the pending tick goes and the period becomes 0.
    void stop_beats();
    // The bar position is forgotten (-1); the caller redraws the bar indicator.
    void reset_bar() { st_._bar_beat = -1; }

private:
    void arm_tick(int ms);
    void cancel_tick_timer();
    // Hands beat `seq` at `at` to the sender, with the bar position that follows the current one.
    void hand_beat(double at, std::int64_t seq);
    // How far to move the pending tick for a folded phase error (0: leave it).
    double share_to_correct(double error, double T);
    void forget_runs();

    AppState& st_;
    SessionLinks& links_;
    ClickPlayer& click_;
    ControlView& view_;
    const Clock& clock_;
    Timers& timers_;
    int large_errors_ = 0;  // large phase errors in a row that agree
    double last_large_error_ = 0.0;
    std::array<double, PHASE_SETTLE_RUN> settled_{};  // the tolerated errors of the current run
    int settled_count_ = 0;
};

}  // namespace ritmora
