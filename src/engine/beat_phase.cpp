#include "engine/beat_phase.h"

#include <cmath>
#include <numbers>

namespace ritmora::engine {

std::optional<double> predict_next_beat(const BeatPhaseInput& in, const BeatPhaseOptions& options) {
    if (!(in.bpm > 0.0) || !std::isfinite(in.bpm) || !(in.fr > 0.0) || in.n_fft == 0) return std::nullopt;
    const double f = in.bpm / 60.0;
    const double k = f * static_cast<double>(in.n_fft) / in.fr;
    const double k0 = std::floor(k);
    if (!(k0 >= 0.0 && k0 < static_cast<double>(in.X.size()) - 1.0)) return std::nullopt;

    const auto j = static_cast<std::size_t>(k0);
    const double frac = k - k0;
    const std::complex<double> xf = in.X[j] * (1.0 - frac) + in.X[j + 1] * frac;
    const double phi = std::arg(xf);
    if (!std::isfinite(phi)) return std::nullopt;

    constexpr double two_pi = 2.0 * std::numbers::pi;
    const double period = 1.0 / f;
    double wrapped = std::fmod(-phi, two_pi);
    if (wrapped < 0.0) wrapped += two_pi;
    if (wrapped >= two_pi) wrapped = 0.0;
    // A pulse train whose first pulse comes d after the window start has the phase -2 pi d / T.
    const double offset = wrapped / two_pi * period;

    const double earliest = in.now_s - options.grace_s;
    double beat = in.now_s - static_cast<double>(in.n) / in.fr + offset;
    if (beat < earliest) beat += std::floor((earliest - beat) / period) * period;
    while (beat < earliest) beat += period;
    return beat;
}

}  // namespace ritmora::engine
