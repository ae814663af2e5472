#include "engine/beat_phase.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace ritmora::engine {

namespace {

// The spectrum at the fractional bin k, interpolated linearly (k within the spectrum).
std::complex<double> interpolate(std::span<const std::complex<double>> X, double k) {
    const double k0 = std::floor(k);
    const auto j = static_cast<std::size_t>(k0);
    const double frac = k - k0;
    return X[j] * (1.0 - frac) + X[j + 1] * frac;
}

constexpr int STEPS = BeatPhaseOptions::OFFSET_STEPS;
using Comb = std::array<double, STEPS>;

// s[i] = sum over h of Re(X(h f) e^(i 2 pi h i / STEPS)) w(h), the pulse train the harmonics
// 1 to `harmonics` describe, at STEPS offsets over one period; w(h) = 1 / h, or 1 when `equal`.
// Harmonics beyond the spectrum are left out. Returns the number of harmonics used.
int comb(const BeatPhaseInput& in, double k1, int harmonics, bool equal, Comb& s) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    std::array<std::complex<double>, BeatPhaseOptions::MAX_HARMONICS> xh{};
    const int hmax = std::min(harmonics, BeatPhaseOptions::MAX_HARMONICS);
    int used = 0;
    for (int h = 1; h <= hmax; ++h) {
        const double k = k1 * h;
        if (!(std::floor(k) < static_cast<double>(in.X.size()) - 1.0)) break;
        xh[static_cast<std::size_t>(h - 1)] = interpolate(in.X, k) / (equal ? 1.0 : static_cast<double>(h));
        used = h;
    }
    // Each harmonic's term turns by h steps of 2 pi / STEPS from one offset to the next. The
    // turning is written out on the real and imaginary parts (the products and sums of complex
    // multiplication, without its branch for infinite operands, which finite ones never take), so
    // the harmonics' turns run side by side and the next offset's overlap this one's sum.
    constexpr std::size_t H = BeatPhaseOptions::MAX_HARMONICS;
    const auto n = static_cast<std::size_t>(used);
    std::array<double, H> turn_re{}, turn_im{}, re{}, im{};
    for (std::size_t h = 0; h < n; ++h) {
        const std::complex<double> t = std::polar(1.0, two_pi * static_cast<double>(h + 1) / STEPS);
        turn_re[h] = t.real();
        turn_im[h] = t.imag();
    }
    for (int i = 0; i < STEPS; ++i) {
        if (i % 64 == 0)  // restart the turning from exact values now and then: no drift
            for (std::size_t h = 0; h < n; ++h) {
                const std::complex<double> t = xh[h] * std::polar(1.0, two_pi * static_cast<double>(h + 1) * i / STEPS);
                re[h] = t.real();
                im[h] = t.imag();
            }
        double v = 0.0;
        for (std::size_t h = 0; h < n; ++h) v += re[h];
        for (std::size_t h = 0; h < n; ++h) {
            const double a = re[h], b = im[h];
            re[h] = a * turn_re[h] - b * turn_im[h];
            im[h] = a * turn_im[h] + b * turn_re[h];
        }
        s[static_cast<std::size_t>(i)] = v;
    }
    return used;
}

std::size_t wrap(int i) { return static_cast<std::size_t>((i % STEPS + STEPS) % STEPS); }

// The largest value of s among the offsets best - reach ... best + reach (cyclic).
int best_near(const Comb& s, int best, int reach) {
    int out = best;
    for (int i = best - reach; i <= best + reach; ++i)
        if (s[wrap(i)] > s[wrap(out)]) out = i;
    return static_cast<int>(wrap(out));
}

// The offset d in [0, T) where the harmonics' pulse train peaks: the first pulse of the train.
// With `fine_harmonics`, the peak is then sought again, near the first, on the sharper train of
// that many equally weighted harmonics. The fundamental's own offset stands when the sum is flat.
double harmonic_offset(const BeatPhaseInput& in, double k1, double period, const BeatPhaseOptions& options,
                       double fallback) {
    Comb s{};
    comb(in, k1, options.harmonics, false, s);
    int best = 0;
    for (int i = 1; i < STEPS; ++i)
        if (s[static_cast<std::size_t>(i)] > s[static_cast<std::size_t>(best)]) best = i;
    if (!(s[static_cast<std::size_t>(best)] > 0.0)) return fallback;
    if (options.fine_harmonics > options.harmonics) {
        Comb fine{};
        comb(in, k1, options.fine_harmonics, true, fine);
        const int at = best_near(fine, best, static_cast<int>(options.fine_reach * STEPS));
        if (fine[static_cast<std::size_t>(at)] > 0.0) {
            s = fine;
            best = at;
        }
    }
    // Parabola through the best step and its neighbours (cyclic).
    const double a = s[wrap(best - 1)];
    const double b = s[static_cast<std::size_t>(best)];
    const double c = s[wrap(best + 1)];
    const double d = a - 2.0 * b + c;
    const double frac = std::abs(d) > 1e-300 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
    double offset = (best + frac) / STEPS * period;
    if (offset < 0.0) offset += period;
    if (offset >= period) offset -= period;
    return offset;
}

}  // namespace

std::optional<double> predict_next_beat(const BeatPhaseInput& in, const BeatPhaseOptions& options) {
    if (!(in.bpm > 0.0) || !std::isfinite(in.bpm) || !(in.fr > 0.0) || in.n_fft == 0) return std::nullopt;
    const double f = in.bpm / 60.0;
    const double k = f * static_cast<double>(in.n_fft) / in.fr;
    const double k0 = std::floor(k);
    if (!(k0 >= 0.0 && k0 < static_cast<double>(in.X.size()) - 1.0)) return std::nullopt;

    const double phi = std::arg(interpolate(in.X, k));
    if (!std::isfinite(phi)) return std::nullopt;

    constexpr double two_pi = 2.0 * std::numbers::pi;
    const double period = 1.0 / f;
    double wrapped = std::fmod(-phi, two_pi);
    if (wrapped < 0.0) wrapped += two_pi;
    if (wrapped >= two_pi) wrapped = 0.0;
    // A pulse train whose first pulse comes d after the window start has the phase -2 pi d / T.
    double offset = wrapped / two_pi * period;
    if (options.harmonics > 1) offset = harmonic_offset(in, k, period, options, offset);

    const double earliest = in.now_s - options.grace_s;
    const double span = options.window_dated ? static_cast<double>(in.n) - 1.0 : static_cast<double>(in.n);
    const double delay = options.window_dated ? options.analysis_delay_s : 0.0;
    double beat = in.now_s - delay - span / in.fr + offset;
    if (beat < earliest) beat += std::floor((earliest - beat) / period) * period;
    while (beat < earliest) beat += period;
    return beat;
}

}  // namespace ritmora::engine
