#pragma once
// Clock-drift ratio of the sound card: frames actually received per second of a reference clock
// over the nominal rate, heavily smoothed. The tempo is multiplied by it only when emitted; the
// analysis keeps the nominal frame rate.
// Thread contract: one thread at a time: the audio thread measures; a copy goes with each tempo
// update to the worker, which only reads it; no allocation.

#include <optional>

namespace ritmora::engine {

struct ClockDriftOptions {
    static constexpr double MAX_ADC_INTERVAL_S = 2.0;  // ADC intervals accepted in (0, this)
    static constexpr double MAX_WINDOW_S = 5.0;        // loopback windows accepted in (0, this)
    static constexpr double WINDOW_NOMINAL_S = 1.0;    // loopback window length, nominal seconds
    static constexpr double MIN_RATIO = 0.99;          // ratios accepted in (MIN_RATIO, MAX_RATIO)
    static constexpr double MAX_RATIO = 1.01;
    static constexpr double EMA_KEEP = 0.99;  // weight of the old estimate

    double max_adc_interval_s = MAX_ADC_INTERVAL_S;
    double max_window_s = MAX_WINDOW_S;
    double window_nominal_s = WINDOW_NOMINAL_S;
    double min_ratio = MIN_RATIO;
    double max_ratio = MAX_RATIO;
    double ema_keep = EMA_KEEP;
};

class ClockDrift {
public:
    explicit ClockDrift(ClockDriftOptions options = {}) : options_(options) {}

    // Device path, every block before it is analysed: the block's frame count, PortAudio's
    // inputBufferAdcTime (s on the stream's clock; 0 or less when unknown) and the nominal rate.
    void update_adc(unsigned long frames, double adc_time_s, double nominal_sr);
    // Loopback path, right after each blocking read returns: the block's frames, the recorder's
    // rate and a monotonic clock read at that moment (s).
    void update_loopback(unsigned long block_frames, double nominal_sr, double monotonic_now_s);
    // Folds one measurement (frames received in dt seconds) into the estimate.
    void apply_measurement(double frames, double dt_s, double nominal_sr);

    // The smoothed ratio, absent until the first accepted measurement.
    std::optional<double> ratio() const { return ratio_ema_; }
    // The tempo as emitted: multiplied by the ratio when there is one.
    double correct(double bpm) const { return ratio_ema_ ? bpm * *ratio_ema_ : bpm; }

    // Frames counted in the open loopback window (0 when none is open or it has just closed).
    long long loopback_window_frames() const { return lb_window_frames_; }

    // The monotonic clock for update_loopback (steady_clock, s).
    static double monotonic_now_s();

private:
    ClockDriftOptions options_;
    std::optional<double> last_adc_time_;
    std::optional<double> ratio_ema_;
    std::optional<double> lb_window_start_;
    long long lb_window_frames_ = 0;
};

}  // namespace ritmora::engine
