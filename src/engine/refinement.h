#pragma once
// Sub-BPM refinement: a harmonic power search on the spectrum of the windowed long ODF ring, and
// the beat grid (a robust line fit through the onset times on the grid) that the smoothed tempo
// is pulled towards.
// Thread contract: DftRefiner and BeatGrid are used on the audio thread only, except BeatGrid's
// status getters (beats, active, last_delta), which any thread may call; no allocation.

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>

namespace ritmora::engine {

// Bin j of the spectrum lies at j * fr / n_fft Hz; a tempo of b BPM is b / 60 Hz.
using Spectrum = std::span<const std::complex<double>>;

struct DftRefineOptions {
    static constexpr int DFT_REFINE_ITERS = 3;           // parabolic steps
    static constexpr int DFT_REFINE_HARM = 8;            // harmonics in the power sum
    static constexpr double DFT_REFINE_MAX_DELTA = 0.8;  // BPM from the coarse tempo
    static constexpr double PROBE_HZ = 0.005;            // first probe spacing, Hz
    static constexpr double STEP_LIMIT = 4.0;            // largest step, in probe spacings
    static constexpr double PROBE_SHRINK = 4.0;          // spacing divisor per accepted step
    static constexpr double CURVATURE_FLOOR = 1e-20;

    int iters = DFT_REFINE_ITERS;
    int harmonics = DFT_REFINE_HARM;
    double max_delta_bpm = DFT_REFINE_MAX_DELTA;
    double probe_hz = PROBE_HZ;
    double step_limit = STEP_LIMIT;
    double probe_shrink = PROBE_SHRINK;
    // Stop when the three probes curve upwards: their parabola's vertex is then a minimum.
    bool maximum_only = false;
};

class DftRefiner {
public:
    explicit DftRefiner(DftRefineOptions options = {}) : options_(options) {}

    // Sum over the harmonics m of |X(m f)|^2 / m, magnitudes interpolated linearly between bins;
    // stops at the first harmonic whose bin pair leaves the spectrum.
    double harmonic_power(double f_hz, Spectrum X, std::size_t n_fft, double fr) const;

    // The coarse tempo moved by up to `iters` parabolic steps on the harmonic power, within
    // [min_bpm, max_bpm] and max_delta_bpm of the coarse tempo.
    double refine(double bpm_coarse, Spectrum X, std::size_t n_fft, double fr, double min_bpm, double max_bpm) const;

private:
    DftRefineOptions options_;
};

struct BeatGridOptions {
    static constexpr std::size_t BGRID_MAX_BEATS = 80;  // beat times kept
    static constexpr int BGRID_MIN_BEATS = 16;          // beat times needed for a fit
    static constexpr double BGRID_MAX_DELTA = 0.5;      // BPM from the estimate for the blend
    static constexpr double BLEND_WEIGHT = 0.7;         // pull at zero distance
    static constexpr double MIN_PERIOD_S = 0.15;
    static constexpr double MAX_PERIOD_S = 2.0;
    static constexpr double SPREAD_FLOOR_S = 0.003;  // floor of the residual spread
    static constexpr int IRLS_PASSES = 3;
    static constexpr double DET_FLOOR = 1e-12;
    static constexpr double GRID_TOLERANCE = 0.3;  // of a period, for recording an onset

    int min_beats = BGRID_MIN_BEATS;
    double max_delta_bpm = BGRID_MAX_DELTA;
    double blend_weight = BLEND_WEIGHT;
    double min_period_s = MIN_PERIOD_S;
    double max_period_s = MAX_PERIOD_S;
    double spread_floor_s = SPREAD_FLOOR_S;
    int passes = IRLS_PASSES;
    double grid_tolerance = GRID_TOLERANCE;
};

class BeatGrid {
public:
    static constexpr std::size_t CAPACITY = BeatGridOptions::BGRID_MAX_BEATS;

    explicit BeatGrid(BeatGridOptions options = {}) : options_(options) {}

    // At every onset: records its wall-clock time when a Kalman estimate exists and the onset
    // lies within grid_tolerance of a period of the grid continued from the newest recorded
    // time (any onset is recorded into an empty grid). Returns whether it was recorded.
    bool offer_onset(double now_s, std::optional<double> kalman_x);
    // Appends a time (the oldest drops out when full).
    void record(double t_s);
    // Precision-state reset: no times, not active, last delta -1, 0 beats.
    void clear();

    // The tempo of the weighted line fit of beat index against time, or nothing with too few
    // times, an implausible median interval or a degenerate fit.
    std::optional<double> fit_bpm(double min_bpm, double max_bpm) const;
    // The smoothed tempo: the estimate pulled towards the grid tempo when it lies within
    // max_delta_bpm; sets active and last_delta.
    double blend(double kalman_x, std::optional<double> grid_bpm);
    double smoothed_bpm(double kalman_x, double min_bpm, double max_bpm) {
        return blend(kalman_x, fit_bpm(min_bpm, max_bpm));
    }

    std::size_t size() const { return count_; }
    double time_at(std::size_t i) const { return times_[(head_ + i) % CAPACITY]; }  // 0: oldest

    // Status, readable from any thread.
    int beats() const { return beats_.load(std::memory_order_relaxed); }
    bool active() const { return active_.load(std::memory_order_relaxed); }
    double last_delta() const { return last_delta_.load(std::memory_order_relaxed); }

private:
    BeatGridOptions options_;
    std::array<double, CAPACITY> times_{};
    std::size_t head_ = 0;  // index of the oldest time
    std::size_t count_ = 0;
    std::atomic<int> beats_{0};
    std::atomic<bool> active_{false};
    std::atomic<double> last_delta_{-1.0};
};

}  // namespace ritmora::engine
