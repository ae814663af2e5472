#pragma once
// Onset-strength function (SuperFlux-style spectral flux over five weighted sub-bands) and the
// onset decision with its adaptive threshold.
// Thread contract: build on any thread; compute()/decide() on the audio thread only, no
// allocation and no locks.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/dsp.h"

namespace ritmora::engine {

// Onset stage tuning.
namespace onset_consts {
inline constexpr std::size_t N_FFT = 2048;              // samples: analysis window and FFT length
inline constexpr std::size_t N_BINS = N_FFT / 2 + 1;    // spectrum bins
inline constexpr double MIN_BEAT_GAP = 0.25;            // s, shortest time between two onsets
inline constexpr double MIN_RMS = 0.002;                // linear block RMS below which no onset fires
inline constexpr std::size_t LOOKBACK = 43;             // frames of threshold memory (newest included)
inline constexpr std::size_t FLUX_FIFO = 3 * LOOKBACK;  // values kept, only LOOKBACK read
inline constexpr double THR_STD_MULT = 1.5;             // threshold: mean + 1.5 x std
inline constexpr double THR_MEAN_MULT = 1.35;           // threshold: at least 1.35 x mean

struct SubBand {
    double low_hz, high_hz, weight;
};
inline constexpr std::array<SubBand, 5> SUB_BANDS = {
    {{20.0, 100.0, 6.0}, {100.0, 300.0, 4.0}, {300.0, 800.0, 1.5}, {800.0, 3000.0, 0.5}, {3000.0, 8000.0, 0.1}}};
inline constexpr double HIGH_FROM_HZ = 800.0;  // the bands from here up (hats, cymbals) also give a flux of their own
}  // namespace onset_consts

// (first bin, end bin exclusive, weight) of one used sub-band.
struct BandMask {
    std::size_t first, end;
    double weight;
};

// The sub-band bin ranges for a sample rate; bands with first >= end are left out.
std::vector<BandMask> band_masks(double rate_hz);

// Spectral flux of the 2048-sample analysis window against the previous frame.
class SuperFluxOdf {
public:
    explicit SuperFluxOdf(double rate_hz);
    // The ODF value (>= 0) of `window` (N_FFT samples, oldest first); remembers this frame's
    // maximum-filtered spectrum. The first frame gives 0.
    double compute(const float* window);
    const std::vector<BandMask>& masks() const { return masks_; }
    // The part of the last compute()'s value that the bands from HIGH_FROM_HZ up gave.
    double high_flux() const { return high_; }

private:
    std::vector<BandMask> masks_;
    std::size_t used_bins_ = 0;  // bins read by the bands (end of the last band)
    std::size_t high_from_ = 0;  // first mask from HIGH_FROM_HZ up
    double high_ = 0.0;
    std::vector<float> hann_;
    RealFftF fft_;
    std::vector<float> mag_, maxf_, prev_, rise_;
    static constexpr std::size_t NO_BAND = ~std::size_t{0};
    std::vector<std::pair<std::size_t, std::size_t>> band_pairs_;  // bands summed together (second: NO_BAND)
    bool has_prev_ = false;
};

// Adaptive-threshold onset decision.
class OnsetDetector {
public:
    struct Decision {
        double thr = 0.0;  // 0.0 while fewer than LOOKBACK values have been seen
        bool is_onset = false;
        double now = 0.0;  // wall clock read for the decision (0 when none was needed)
    };
    OnsetDetector() : flux_(onset_consts::FLUX_FIFO) {}
    // flux: this frame's ODF value; rms: the mono block's RMS before filtering; clock: wall clock
    // in seconds, read once the threshold memory is full.
    Decision decide(double flux, double rms, const std::function<double()>& clock);
    double last_beat() const { return last_beat_; }

private:
    BoundedFifo<double> flux_;
    double last_beat_ = 0.0;
};

}  // namespace ritmora::engine
