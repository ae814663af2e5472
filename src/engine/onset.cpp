#include "engine/onset.h"

#include <algorithm>
#include <cmath>

#include "engine/floors.h"

namespace ritmora::engine {

using namespace onset_consts;

namespace {
// The elementwise loops (RITMORA_CLONES, dsp.h).

// out = a x b over the analysis window.
RITMORA_CLONES void window_product(float* __restrict out, const float* __restrict a, const float* __restrict b) {
    for (std::size_t i = 0; i < N_FFT; ++i) out[i] = a[i] * b[i];
}

// mag = |X| over n bins.
RITMORA_CLONES void magnitudes(float* __restrict mag, const std::complex<float>* __restrict X, std::size_t n) {
    const float* x = reinterpret_cast<const float*>(X);
    for (std::size_t k = 0; k < n; ++k) {
        const float re = x[2 * k], im = x[2 * k + 1];
        mag[k] = std::sqrt(re * re + im * im);
    }
}

// out = max(a, b) over n values. Not inlined, so the compiler cannot see when a and b are one array
// a value apart (it then carries the shared values from one value to the next in scalar
// registers instead of running a vector loop).
RITMORA_CLONES __attribute__((noinline)) void pairwise_max(float* __restrict out, const float* __restrict a,
                                                           const float* __restrict b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::max(a[i], b[i]);
}

// out[k] = max(max(mag[k - 1], mag[k]), mag[k + 1]) for k = from..to - 1 (from >= 1), with pair
// (to - from values) as scratch: the pairs first, then each with its right neighbour, the same two
// operations per bin in the same order.
void neighbour_max(float* out, float* pair, const float* mag, std::size_t from, std::size_t to) {
    const std::size_t n = to - from;
    pairwise_max(pair, mag + from - 1, mag + from, n);
    pairwise_max(out + from, pair, mag + from + 1, n);
}

// out = max(a - b, 0) over n values.
RITMORA_CLONES void rise(float* __restrict out, const float* __restrict a, const float* __restrict b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::max(a[i] - b[i], 0.0f);
}

// a_sum += a[0..na), b_sum += b[0..nb), each in index order, the two chains of additions side by side.
inline void sum_side_by_side(const float* a, std::size_t na, double& a_sum, const float* b, std::size_t nb,
                             double& b_sum) {
    const std::size_t both = std::min(na, nb);
    double sa = a_sum, sb = b_sum;
    for (std::size_t i = 0; i < both; ++i) {
        sa += a[i];
        sb += b[i];
    }
    for (std::size_t i = both; i < na; ++i) sa += a[i];
    for (std::size_t i = both; i < nb; ++i) sb += b[i];
    a_sum = sa;
    b_sum = sb;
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
    const auto high_bin = static_cast<std::size_t>(std::floor(HIGH_FROM_HZ * static_cast<double>(N_FFT) / rate_hz));
    high_from_ = masks_.size();
    for (std::size_t i = masks_.size(); i-- > 0;)
        if (masks_[i].first >= high_bin) high_from_ = i;
    // The maximum filter at bin k reads k + 1.
    mag_.assign(std::min(used_bins_ + 1, N_BINS), 0.0f);
    maxf_.assign(used_bins_, 0.0f);
    prev_.assign(used_bins_, 0.0f);
    rise_.assign(used_bins_, 0.0f);
    // The bands summed in pairs, the longest two together, then the next two...
    std::array<std::size_t, SUB_BANDS.size()> order{};
    for (std::size_t i = 0; i < masks_.size(); ++i) order[i] = i;
    auto len = [&](std::size_t i) { return masks_[i].end - masks_[i].first; };
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(masks_.size()),
                     [&](std::size_t a, std::size_t b) { return len(a) > len(b); });
    for (std::size_t i = 0; i < masks_.size(); i += 2)
        band_pairs_.push_back({order[i], i + 1 < masks_.size() ? order[i + 1] : NO_BAND});
}

double SuperFluxOdf::compute(const float* window) {
    window_product(fft_.input(), window, hann_.data());
    fft_.execute();
    // Only the bins the bands read (and the right neighbour of the last one) are needed.
    const std::size_t nm = mag_.size();
    magnitudes(mag_.data(), fft_.output(), nm);
    // Each bin's maximum with its neighbours (an edge bin counts itself in the missing one's place).
    auto max3 = [&](std::size_t k) {
        const float left = mag_[k == 0 ? 0 : k - 1];
        const float right = mag_[k + 1 < N_BINS ? k + 1 : k];
        return std::max(std::max(left, mag_[k]), right);
    };
    const std::size_t interior_end = std::min(used_bins_, nm - 1);  // bins whose right neighbour is in mag_
    if (used_bins_ > 0) maxf_[0] = max3(0);
    // rise_ serves as the pairs' scratch; it is written afresh below.
    if (interior_end > 1) neighbour_max(maxf_.data(), rise_.data(), mag_.data(), 1, interior_end);
    for (std::size_t k = std::max<std::size_t>(interior_end, 1); k < used_bins_; ++k) maxf_[k] = max3(k);
    double flux = 0.0;
    if (has_prev_) {
        // Each bin's rise first, in one vectorised pass without branches (a fall counts 0), then
        // the bands' sums, each in bin order, two at a time so their additions overlap.
        rise(rise_.data(), mag_.data(), prev_.data(), used_bins_);
        std::array<double, SUB_BANDS.size()> acc{};
        for (const auto& [a, b] : band_pairs_) {
            const BandMask& ma = masks_[a];
            double unused = 0.0;
            if (b == NO_BAND) {
                sum_side_by_side(rise_.data() + ma.first, ma.end - ma.first, acc[a], nullptr, 0, unused);
            } else {
                const BandMask& mb = masks_[b];
                sum_side_by_side(rise_.data() + ma.first, ma.end - ma.first, acc[a], rise_.data() + mb.first,
                                 mb.end - mb.first, acc[b]);
            }
        }
        double high = 0.0;
        for (std::size_t i = 0; i < masks_.size(); ++i) {
            const double part = masks_[i].weight * (acc[i] / static_cast<double>(masks_[i].end - masks_[i].first));
            flux += part;
            if (i >= high_from_) high += part;
        }
        high_ = high;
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
    flux_.for_each(first, first + count, [&](double v) { sum += v; });
    const double avg = sum / static_cast<double>(count);
    double var = 0.0;
    flux_.for_each(first, first + count, [&](double v) { var += (v - avg) * (v - avg); });
    const double sd = std::sqrt(var / static_cast<double>(count));
    d.thr = std::max({avg + THR_STD_MULT * sd, THR_MEAN_MULT * avg, THRESHOLD_FLOOR});
    d.now = clock();
    d.is_onset = flux > d.thr && rms > MIN_RMS && (d.now - last_beat_) > MIN_BEAT_GAP;
    if (d.is_onset) last_beat_ = d.now;
    return d;
}

}  // namespace ritmora::engine
