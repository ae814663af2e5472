#pragma once
// Scalar Kalman filter over the tempo, with the noise values of normal and precision mode.
// Thread contract: audio thread only; no allocation.

#include <optional>

namespace ritmora::engine {

// Kalman, precision-mode and tempo-prior tuning.
namespace kalman_consts {
inline constexpr double KALMAN_Q = 2.0;             // BPM^2, process noise per update
inline constexpr double KALMAN_R = 9.0;             // BPM^2, measurement noise
inline constexpr double PRECISION_Q = 0.3;          // BPM^2, process noise in precision mode
inline constexpr double PRECISION_R = 3.0;          // BPM^2, measurement noise in precision mode
inline constexpr double PRECISION_CONF = 0.82;      // confidence that counts towards precision mode
inline constexpr int PRECISION_MODE_FRAMES = 20;    // accepted readings before precision mode
inline constexpr int PRIOR_ADAPT_N = 15;            // accepted readings before the prior anchors
inline constexpr double PRIOR_ADAPT_CONF = 0.75;    // confidence above which a reading counts
inline constexpr double INITIAL_P = 100.0;          // BPM^2, fresh and reset variance
inline constexpr double TAP_P = 4.0;                // BPM^2, variance after a tap
inline constexpr double DEFAULT_CONFIDENCE = 0.75;  // confidence of a step that gives none
inline constexpr double MIN_NOISE_DIVISOR = 0.5;    // R = kr / max(0.5, confidence + 0.5)
}  // namespace kalman_consts

struct KalmanFilter {
    std::optional<double> x;              // BPM
    double P = kalman_consts::INITIAL_P;  // BPM^2
    double kq = kalman_consts::KALMAN_Q;  // process noise in force
    double kr = kalman_consts::KALMAN_R;  // measurement noise in force

    // One step towards the measurement z (BPM); reset sets the variance to INITIAL_P first.
    void update(double z, bool reset = false, double confidence = kalman_consts::DEFAULT_CONFIDENCE);
    void set(double estimate, double variance) {
        x = estimate;
        P = variance;
    }
    void normal_noise() {
        kq = kalman_consts::KALMAN_Q;
        kr = kalman_consts::KALMAN_R;
    }
    void precision_noise() {
        kq = kalman_consts::PRECISION_Q;
        kr = kalman_consts::PRECISION_R;
    }
    bool precision() const { return kq < kalman_consts::KALMAN_Q; }
};

}  // namespace ritmora::engine
