/*
 * Pulls the tempo estimate towards each measurement, further when its variance is large or
 * confidence is high; the first measurement is taken whole, with variance KALMAN_R.
 */
#include "engine/kalman.h"

#include <algorithm>

namespace ritmora::engine {

using namespace kalman_consts;

void KalmanFilter::update(double z, bool reset, double confidence) {
    if (!x) {
        x = z;
        P = KALMAN_R;
        return;
    }
    if (reset) P = INITIAL_P;
    const double p_pred = P + kq;
    const double r = kr / std::max(MIN_NOISE_DIVISOR, confidence + 0.5);
    const double gain = p_pred / (p_pred + r);
    *x += gain * (z - *x);
    P = (1.0 - gain) * p_pred;
}

}  // namespace ritmora::engine
