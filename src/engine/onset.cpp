#include "engine/onset.h"

#include <algorithm>
#include <cmath>

#include "engine/floors.h"

namespace ritmora::engine {

using namespace onset_consts;

namespace {
// out = a x b over a fixed length: non-aliasing and of known length, so the compiler vectorizes it.
template <std::size_t N>
inline void multiply(float* __restrict out, const float* __restrict a, const float* __restrict b) {
    for (std::size_t i = 0; i < N; ++i) out[i] = a[i] * b[i];
}

// out = max(a - b, 0) over n values.
inline void rise(float* __restrict out, const float* __restrict a, const float* __restrict b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::max(a[i] - b[i], 0.0f);
}
}  // namespace

std::vector<BandMask> band_masks(double rate_hz) {
    std::vector<BandMask> out;
    const double n = static_cast<double>(N_FFT);
    for (const SubBand& b : SUB_BANDS) {
        const double lo = std::floor(b.low_hz * n / rate_hz);
        const double hi = std::floor(b.high_hz * n / rate_hz) + 1.0;
        const std::size_t first = static_cast<std::size_t>(std::max(0.0, lo));
        const std::size_t end = static_cast<std::size_t>(std::min(static_cast<double>(N_BINS), hi));
        if (first < end) out.push_back({first, end, b.weight});
    }
    return out;
}

SuperFluxOdf::SuperFluxOdf(double rate_hz)
    : masks_(band_masks(rate_hz)), hann_(hann_symmetric<float>(N_FFT)), fft_(N_FFT) {
    for (const BandMask& m : masks_) used_bins_ = std::max(used_bins_, m.end);
    // The maximum filter at bin k reads k + 1.
    mag_.assign(std::min(used_bins_ + 1, N_BINS), 0.0f);
    maxf_.assign(used_bins_, 0.0f);
    prev_.assign(used_bins_, 0.0f);
    rise_.assign(used_bins_, 0.0f);
}

double SuperFluxOdf::compute(const float* window) {
    multiply<N_FFT>(fft_.input(), window, hann_.data());
    fft_.execute();
    const std::complex<float>* X = fft_.output();
    // Only the bins the bands read (and the right neighbour of the last one) are needed.
    const std::size_t nm = mag_.size();
    for (std::size_t k = 0; k < nm; ++k) {
        const float re = X[k].real(), im = X[k].imag();
        mag_[k] = std::sqrt(re * re + im * im);
    }
    // Each bin's maximum with its neighbours (an edge bin counts itself in the missing one's place).
    auto max3 = [&](std::size_t k) {
        const float left = mag_[k == 0 ? 0 : k - 1];
        const float right = mag_[k + 1 < N_BINS ? k + 1 : k];
        return std::max(std::max(left, mag_[k]), right);
    };
    const std::size_t interior_end = std::min(used_bins_, nm - 1);  // bins whose right neighbour is in mag_
    if (used_bins_ > 0) maxf_[0] = max3(0);
    for (std::size_t k = 1; k < interior_end; ++k) maxf_[k] = std::max(std::max(mag_[k - 1], mag_[k]), mag_[k + 1]);
    for (std::size_t k = std::max<std::size_t>(interior_end, 1); k < used_bins_; ++k) maxf_[k] = max3(k);
    double flux = 0.0;
    if (has_prev_) {
        // Each bin's rise first, in one vectorised pass without branches (a fall counts 0), then
        // the bands' sums, each in bin order.
        rise(rise_.data(), mag_.data(), prev_.data(), used_bins_);
        for (const BandMask& m : masks_) {
            double acc = 0.0;
            for (std::size_t k = m.first; k < m.end; ++k) acc += rise_[k];
            flux += m.weight * (acc / static_cast<double>(m.end - m.first));
        }
    }
    prev_.swap(maxf_);
    has_prev_ = true;
    return flux;
}

OnsetDetector::Decision OnsetDetector::decide(double flux, double rms, const std::function<double()>& clock) {
    flux_.push(flux);
    Decision d;
    const std::size_t size = flux_.size();
    if (size < LOOKBACK) return d;
    // The LOOKBACK - 1 values before the newest one.
    const std::size_t count = LOOKBACK - 1;
    const std::size_t first = size - LOOKBACK;
    double sum = 0.0;
    for (std::size_t i = first; i < first + count; ++i) sum += flux_[i];
    const double avg = sum / static_cast<double>(count);
    double var = 0.0;
    for (std::size_t i = first; i < first + count; ++i) var += (flux_[i] - avg) * (flux_[i] - avg);
    const double sd = std::sqrt(var / static_cast<double>(count));
    d.thr = std::max({avg + THR_STD_MULT * sd, THR_MEAN_MULT * avg, THRESHOLD_FLOOR});
    d.now = clock();
    d.is_onset = flux > d.thr && rms > MIN_RMS && (d.now - last_beat_) > MIN_BEAT_GAP;
    if (d.is_onset) last_beat_ = d.now;
    return d;
}

}  // namespace ritmora::engine
