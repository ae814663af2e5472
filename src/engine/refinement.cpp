/*
 * Sharpens tempo estimates in two independent ways. The spectral search keeps no state: it moves a
 * frequency by parabolic steps on the harmonic power, and a failed check ends it at the last
 * accepted frequency. The beat grid does keep state: accepted onset times enter a ring, a
 * reweighted line fit turns them into a tempo, and the blend pulls the estimate towards that
 * tempo. The ring belongs to one thread, while relaxed atomics mirror its status for others.
 */
#include "engine/refinement.h"

#include <algorithm>
#include <cmath>

namespace ritmora::engine {

double DftRefiner::harmonic_power(double f_hz, Spectrum X, std::size_t n_fft, double fr) const {
    const double bins = static_cast<double>(X.size());
    double sum = 0.0;
    for (int m = 1; m <= options_.harmonics; ++m) {
        // A tempo of 120 BPM is 2 Hz; with n_fft 4096 and fr 100 its first harmonic falls at bin
        // 81.92, so the magnitude mixes 0.08 of bin 81 with 0.92 of bin 82.
        const double k = m * f_hz * static_cast<double>(n_fft) / fr;
        const double k0 = std::floor(k);
        if (!(k0 >= 0.0 && k0 < bins - 1.0)) break;  // also stops on NaN
        const auto j = static_cast<std::size_t>(k0);
        const double frac = k - k0;
        const double mag = (1.0 - frac) * std::abs(X[j]) + frac * std::abs(X[j + 1]);
        sum += mag * mag / m;
    }
    return sum;
}

double DftRefiner::refine(double bpm_coarse, Spectrum X, std::size_t n_fft, double fr, double min_bpm,
                          double max_bpm) const {
    double f = bpm_coarse / 60.0;
    double e = options_.probe_hz;
    for (int it = 0; it < options_.iters; ++it) {
        const double p_lo = harmonic_power(f - e, X, n_fft, fr);
        const double p_0 = harmonic_power(f, X, n_fft, fr);
        const double p_hi = harmonic_power(f + e, X, n_fft, fr);
        const double c = p_hi - 2.0 * p_0 + p_lo;
        // The curvature divides the step below, so a flat or NaN power ends the search here.
        if (!(std::abs(c) >= DftRefineOptions::CURVATURE_FLOOR)) break;
        if (options_.maximum_only && c > 0.0) break;
        // Vertex of the parabola through the three probes (a minimum too, unless maximum_only).
        const double limit = options_.step_limit * e;
        // With e = 0.005 and powers 1, 3, 2 the curvature is -3 and the step is about +0.00083 Hz,
        // or 0.05 BPM.
        const double step = std::clamp(-0.5 * e * (p_hi - p_lo) / c, -limit, limit);
        const double candidate = 60.0 * (f + step);
        // Both checks come before f changes, so a refused candidate leaves the last accepted
        // frequency as the result.
        if (!(candidate >= min_bpm && candidate <= max_bpm)) break;
        if (!(std::abs(candidate - bpm_coarse) <= options_.max_delta_bpm)) break;
        f += step;
        e /= options_.probe_shrink;
    }
    return std::clamp(60.0 * f, min_bpm, max_bpm);
}

bool BeatGrid::offer_onset(double now_s, std::optional<double> kalman_x) {
    if (!kalman_x || !(*kalman_x > 0.0)) return false;
    if (count_ > 0) {
        const double period = 60.0 / *kalman_x;
        const double t_last = time_at(count_ - 1);
        // At least one period is assumed, so a second onset right after a beat is measured against
        // the next beat. At 120 BPM with the last time at 10.0, an onset at 11.1 gives m = 2 and
        // is 0.1 s off, within 0.15 s; one at 10.2 is 0.3 s off and is refused.
        const double m = std::max(1.0, std::nearbyint((now_s - t_last) / period));
        if (!(std::abs(now_s - (t_last + m * period)) <= options_.grid_tolerance * period)) return false;
    }
    record(now_s);
    return true;
}

void BeatGrid::record(double t_s) {
    if (count_ < CAPACITY) {
        times_[(head_ + count_) % CAPACITY] = t_s;
        ++count_;
    } else {
        times_[head_] = t_s;
        head_ = (head_ + 1) % CAPACITY;
    }
    beats_.store(static_cast<int>(count_), std::memory_order_relaxed);
}

void BeatGrid::clear() {
    // The old times stay in the array; a count of 0 keeps them out of the fit.
    head_ = 0;
    count_ = 0;
    beats_.store(0, std::memory_order_relaxed);
    active_.store(false, std::memory_order_relaxed);
    last_delta_.store(-1.0, std::memory_order_relaxed);
}

std::optional<double> BeatGrid::fit_bpm(double min_bpm, double max_bpm) const {
    const std::size_t n = count_;
    if (n < static_cast<std::size_t>(std::max(options_.min_beats, 2))) return std::nullopt;

    // Times relative to the oldest one: the slope is the same and wall-clock magnitudes
    // (about 1.7e9 s) do not eat the precision of the sums.
    std::array<double, CAPACITY> t{};
    const double t0 = time_at(0);
    for (std::size_t i = 0; i < n; ++i) t[i] = time_at(i) - t0;

    std::array<double, CAPACITY> work{};
    for (std::size_t i = 1; i < n; ++i) work[i - 1] = t[i] - t[i - 1];
    const std::size_t intervals = n - 1;
    std::sort(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(intervals));
    const double t_med = intervals % 2 ? work[intervals / 2] : 0.5 * (work[intervals / 2 - 1] + work[intervals / 2]);
    // This also keeps a zero or tiny median from dividing the gaps below.
    if (!(t_med >= options_.min_period_s && t_med <= options_.max_period_s)) return std::nullopt;

    // Beat indices: a gap of about two periods counts as a missed beat.
    std::array<double, CAPACITY> k{};
    // Gaps of 0.5, 1.02 and 0.5 s with a median of 0.5 s give the indices 0, 1, 3, 4.
    for (std::size_t i = 1; i < n; ++i) k[i] = k[i - 1] + std::max(1.0, std::nearbyint((t[i] - t[i - 1]) / t_med));

    double period = t_med;
    std::array<double, CAPACITY>& r = work;
    for (int pass = 0; pass < options_.passes; ++pass) {
        double mean = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = t[i] - k[i] * period;  // against the line through the oldest time
            mean += r[i];
        }
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (std::size_t i = 0; i < n; ++i) var += (r[i] - mean) * (r[i] - mean);
        // The floor keeps perfectly even times from dividing by zero.
        const double s = std::max(std::sqrt(var / static_cast<double>(n)), options_.spread_floor_s);

        double sw = 0.0, swk = 0.0, swk2 = 0.0, swt = 0.0, swkt = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double z = r[i] / s;
            // A residual of two spreads gets a weight of about 0.14, so stray onsets barely bend
            // the next period.
            const double w = std::exp(-0.5 * z * z);
            sw += w;
            swk += w * k[i];
            swk2 += w * k[i] * k[i];
            swt += w * t[i];
            swkt += w * k[i] * t[i];
        }
        const double d = sw * swk2 - swk * swk;
        // The determinant vanishes when nearly all weight sits on one beat index, which leaves the
        // slope undefined.
        if (!(std::abs(d) >= BeatGridOptions::DET_FLOOR)) return std::nullopt;
        period = (sw * swkt - swk * swt) / d;
        if (!(period > 0.0)) return std::nullopt;
    }
    return std::clamp(60.0 / period, min_bpm, max_bpm);
}

double BeatGrid::blend(double kalman_x, std::optional<double> grid_bpm) {
    if (grid_bpm) {
        const double distance = std::abs(*grid_bpm - kalman_x);
        last_delta_.store(distance, std::memory_order_relaxed);
        if (distance <= options_.max_delta_bpm) {
            // The pull fades to zero at the limit, so the output does not jump there. An estimate
            // of 120 and a grid tempo of 120.25 give a weight of 0.35 and 120.0875 BPM.
            const double w = options_.blend_weight * (1.0 - distance / options_.max_delta_bpm);
            active_.store(true, std::memory_order_relaxed);
            return kalman_x + w * (*grid_bpm - kalman_x);
        }
    } else {
        last_delta_.store(-1.0, std::memory_order_relaxed);
    }
    active_.store(false, std::memory_order_relaxed);
    return kalman_x;
}

}  // namespace ritmora::engine
