/*
 * Measures how much fast flutter a window of onset strengths holds, and conditions a stream of
 * such values, with the same low-pass coefficients for both. flutter filters from a zero state
 * into work_ and leaves the streaming state alone, so it can run between calls to step. step
 * carries the filter state and the trailing mean from frame to frame until reset clears them.
 */
#include "engine/tempo_odf.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ritmora::engine {

using namespace tempo_odf_consts;

TempoOdf::TempoOdf(double fr, std::size_t n) : fr_(fr), work_(n, 0.0) {
    // Bilinear transform with pre-warping, K = tan(pi fc / fs).
    const double fc = std::min(LOWPASS_HZ, 0.45 * fr);
    const double k = std::tan(std::numbers::pi * fc / fr);
    const double k2 = k * k;
    const double norm = 1.0 / (1.0 + std::numbers::sqrt2 * k + k2);
    b0_ = k2 * norm;
    b1_ = 2.0 * k2 * norm;
    b2_ = k2 * norm;
    a1_ = 2.0 * (k2 - 1.0) * norm;
    a2_ = (1.0 - std::numbers::sqrt2 * k + k2) * norm;
    recent_.assign(std::max<std::size_t>(1, static_cast<std::size_t>(MEAN_SECS * fr)), 0.0);
}

void TempoOdf::_lowpass(std::span<const double> in, std::span<double> out) const {
    double z1 = 0.0, z2 = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double x = in[i];
        const double y = b0_ * x + z1;
        z1 = b1_ * x - a1_ * y + z2;
        z2 = b2_ * x - a2_ * y;
        out[i] = y;
    }
}

double TempoOdf::flutter(std::span<const double> values) {
    const std::size_t m = std::min(values.size(), work_.size());
    const auto lo = static_cast<std::size_t>(std::floor(fr_ / FLUTTER_HI_HZ));
    const auto hi = static_cast<std::size_t>(std::floor(fr_ / FLUTTER_LO_HZ)) + 1;
    // At 100 frames per second the lags run from 2 to 6, so a window of 6 values or fewer gives 0.
    if (lo < 1 || hi >= m) return 0.0;
    const std::span<double> high(work_.data(), m);
    _lowpass(values.first(m), high);
    double mean = 0.0;
    for (std::size_t i = 0; i < m; ++i) mean += high[i] = values[i] - high[i];
    mean /= static_cast<double>(m);
    // An offset left in would correlate at every lag and pass for flutter.
    for (double& v : high) v -= mean;
    auto acf = [&](std::size_t lag) {
        double s = 0.0;
        for (std::size_t i = lag; i < m; ++i) s += high[i] * high[i - lag];
        return s;
    };
    const double zero = acf(0);
    if (!(zero > 0.0)) return 0.0;
    double best = -HUGE_VAL;
    for (std::size_t lag = lo; lag <= hi; ++lag) best = std::max(best, acf(lag));
    return best / zero;
}

double TempoOdf::step(double flux) {
    const double y = b0_ * flux + z1_;
    z1_ = b1_ * flux - a1_ * y + z2_;
    z2_ = b2_ * flux - a2_ * y;
    sum_ += y - recent_[next_];
    recent_[next_] = y;
    next_ = next_ + 1 == recent_.size() ? 0 : next_ + 1;
    // Summed afresh once a round, so that no rounding builds up in the running sum.
    if (next_ == 0) {
        sum_ = 0.0;
        for (double v : recent_) sum_ += v;
    }
    // The mean already includes y, and values below it give 0, so only rises above the recent
    // level remain.
    return std::max(y - sum_ / static_cast<double>(recent_.size()), 0.0);
}

void TempoOdf::reset() {
    z1_ = z2_ = sum_ = 0.0;
    next_ = 0;
    std::fill(recent_.begin(), recent_.end(), 0.0);
}

double TempoOdf::delay_s() { return std::numbers::sqrt2 / (2.0 * std::numbers::pi * LOWPASS_HZ); }

}  // namespace ritmora::engine
