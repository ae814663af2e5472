/*
 * Estimates how fast the sound card really delivers frames, as a smoothed ratio to its nominal
 * rate. One route times single blocks by successive ADC stamps, the other counts frames over
 * longer windows; both end in apply_measurement, which rejects outliers.
 */
#include "engine/clock_drift.h"

#include <chrono>

namespace ritmora::engine {

void ClockDrift::update_adc(unsigned long frames, double adc_time_s, double nominal_sr) {
    if (!(adc_time_s > 0.0) || !last_adc_time_) {
        last_adc_time_ = adc_time_s;
        return;
    }
    const double dt = adc_time_s - *last_adc_time_;
    last_adc_time_ = adc_time_s;
    if (!(dt > 0.0 && dt < options_.max_adc_interval_s)) return;  // a stall or a clock jump
    apply_measurement(static_cast<double>(frames), dt, nominal_sr);
}

void ClockDrift::update_loopback(unsigned long block_frames, double nominal_sr, double now_s) {
    // The block whose arrival opens a window is not counted in it.
    if (!lb_window_start_) {
        lb_window_start_ = now_s;
        lb_window_frames_ = 0;
        return;
    }
    lb_window_frames_ += static_cast<long long>(block_frames);
    // At 44100 Hz with 512-frame blocks and a one-second window, the 87th counted block (44544
    // frames) closes it.
    if (static_cast<double>(lb_window_frames_) < options_.window_nominal_s * nominal_sr) return;
    const double dt = now_s - *lb_window_start_;
    if (dt > 0.0 && dt < options_.max_window_s)
        apply_measurement(static_cast<double>(lb_window_frames_), dt, nominal_sr);
    // A rejected window restarts too, so a stall does not spoil the next one.
    lb_window_start_ = now_s;
    lb_window_frames_ = 0;
}

void ClockDrift::apply_measurement(double frames, double dt_s, double nominal_sr) {
    const double ratio = frames / dt_s / nominal_sr;
    if (!(ratio > options_.min_ratio && ratio < options_.max_ratio)) return;  // also drops NaN
    // The first accepted ratio is taken whole; later, with ema_keep 0.99, 1.001 moves an estimate
    // of 1 to 1.00001.
    ratio_ema_ = ratio_ema_ ? options_.ema_keep * *ratio_ema_ + (1.0 - options_.ema_keep) * ratio : ratio;
}

double ClockDrift::monotonic_now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace ritmora::engine
