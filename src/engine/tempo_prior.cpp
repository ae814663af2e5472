// The tracker's smoothing, prior and precision state, and the tempo operations that reset them.
#include "engine/tempo.h"

namespace ritmora::engine {

using namespace kalman_consts;

void TempoTracker::_kalman_update(double z, bool reset, double confidence) { kalman_.update(z, reset, confidence); }

// Needs kalman_.x to hold an estimate; _adaptive_prior and _precision_mode test for that, this
// method does not.
double TempoTracker::_smoothed_bpm() { return grid_.smoothed_bpm(*kalman_.x, min_bpm_, max_bpm_); }

void TempoTracker::_adaptive_prior(double confidence) {
    // Counts consecutive confident calls; one weak call, or a tapped prior, starts the count
    // again. The count also restarts after the prior has moved, so it can follow the estimate
    // again after another PRIOR_ADAPT_N calls.
    if (!status_.tap_prior_active.load(std::memory_order_relaxed) && confidence > PRIOR_ADAPT_CONF && kalman_.x) {
        if (++high_conf_frames_ >= PRIOR_ADAPT_N) {
            status_.prior_bpm.store(*kalman_.x, std::memory_order_relaxed);
            status_.prior_adapted.store(true, std::memory_order_relaxed);
            high_conf_frames_ = 0;
            if (cb_.on_stabilized) cb_.on_stabilized(*kalman_.x);
        }
    } else {
        high_conf_frames_ = 0;
    }
}

void TempoTracker::_precision_mode(double confidence) {
    if (confidence >= PRECISION_CONF && kalman_.x) {
        // The count is not cleared here, so precision mode holds while confidence does; a single
        // call below the threshold ends it.
        if (++precision_frames_ >= PRECISION_MODE_FRAMES) kalman_.precision_noise();
    } else {
        precision_frames_ = 0;
        kalman_.normal_noise();
    }
    status_.precision_active.store(kalman_.precision(), std::memory_order_relaxed);
}

void TempoTracker::_reset_precision_state() {
    grid_.clear();
    precision_frames_ = 0;
    kalman_.normal_noise();
    status_.precision_active.store(false, std::memory_order_relaxed);
}

void TempoTracker::apply_preset(const TempoPreset& preset) {
    min_bpm_ = preset.min_bpm;
    max_bpm_ = preset.max_bpm;
    status_.prior_bpm.store(preset.prior_bpm, std::memory_order_relaxed);
    // Kept apart because adaptation and taps overwrite status_.prior_bpm, and clear_tap_prior has
    // to find the preset's value again.
    preset_prior_bpm_ = preset.prior_bpm;
    status_.mul2_gate.store(preset.mul2_gate, std::memory_order_relaxed);
    status_.div2_gate.store(preset.div2_gate, std::memory_order_relaxed);
    status_.tap_prior_active.store(false, std::memory_order_relaxed);
    status_.prior_adapted.store(false, std::memory_order_relaxed);
    kalman_.set(preset.prior_bpm, INITIAL_P);
    filter_.set_range(preset.min_bpm, preset.max_bpm);
    // set_range returns early when the span is unchanged, so the belief has to be cleared
    // explicitly for a preset that differs only in its prior or gates.
    filter_.reset();
    metrical_.reset();
    fresh_change_ = false;
    kept_bpm_ = 0.0;
    quick_.reset();
    early_jump_run_ = 0;
    change_from_ = 0;
    flutter_ = false;
    history_.clear();
    high_conf_frames_ = 0;
    octave_.reset();
    adapt_.reset();
    silence_count_ = 0;
    no_beat_count_ = 0;
    last_emitted_hundredths_.reset();
    _reset_precision_state();
}

// Unlike apply_preset, this keeps the range, the gates and the history. The filter is seeded
// rather than reset, so its tempo() answers at once, near bpm, without waiting for an observation.
void TempoTracker::inject_prior(double bpm) {
    status_.prior_bpm.store(bpm, std::memory_order_relaxed);
    status_.tap_prior_active.store(true, std::memory_order_relaxed);
    kalman_.set(bpm, TAP_P);
    filter_.seed(bpm);
    metrical_.reset();
    fresh_change_ = false;
    kept_bpm_ = 0.0;
    quick_.reset();
    early_jump_run_ = 0;
    change_from_ = 0;
    high_conf_frames_ = 0;
    octave_.reset();
    adapt_.reset();
    no_beat_count_ = 0;
    last_emitted_hundredths_.reset();
    _reset_precision_state();
}

// Only the prior goes back; the Kalman estimate and the filter's belief stay where the tap and
// later updates put them. With the flag down, _adaptive_prior may count again.
void TempoTracker::clear_tap_prior() {
    status_.tap_prior_active.store(false, std::memory_order_relaxed);
    status_.prior_bpm.store(preset_prior_bpm_, std::memory_order_relaxed);
}

}  // namespace ritmora::engine
