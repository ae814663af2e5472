#pragma once
// Tempo estimation: the long and short onset-strength rings, their autocorrelation by FFT, the
// harmonic-sum lag scores and the update that turns them into reported tempi.
// Thread contract: TempoBuffers are built off the audio thread; TempoTracker runs on one thread at a
// time (the engine's tempo worker, or the caller in offline use; no allocation after attach, no
// locks) and publishes its status through the atomics of EngineStatus.

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/adaptation.h"
#include "engine/beat_phase.h"
#include "engine/change_detector.h"
#include "engine/clock_drift.h"
#include "engine/dsp.h"
#include "engine/engine_params.h"
#include "engine/first_tempo.h"
#include "engine/kalman.h"
#include "engine/octave.h"
#include "engine/pulse_check.h"
#include "engine/refinement.h"
#include "engine/tempo_filter.h"
#include "engine/tempo_odf.h"

namespace ritmora::engine {

// Tempo stage tuning.
namespace tempo_consts {
inline constexpr double ODF_SECS = 12.0;                 // s, long ring
inline constexpr double ODF_SECS_SHORT = 4.0;            // s, short ring
inline constexpr double UPDATE_SECS = 0.35;              // s, period of tempo updates
inline constexpr double CONF_HOLD = 0.6;                 // confidence below which a reading is held
inline constexpr int SILENCE_RESET_N = 10;               // silent updates before a return resets
inline constexpr int NO_BEAT_FRAMES = 15;                // updates without a reading before "no tempo"
inline constexpr int N_HARMONICS = 16;                   // terms of the harmonic-sum score
inline constexpr double PRIOR_FLOOR = 0.85;              // prior weight far from the prior lag
inline constexpr double PRIOR_HEIGHT = 0.15;             // prior weight added at the prior lag
inline constexpr double PRIOR_WIDTH = 0.55;              // Gaussian width, fraction of the prior lag
inline constexpr double ACCEPT_RATIO = 2.5;              // peak score over median needed to accept
inline constexpr double CONF_SCALE = 5.0;                // confidence = peak / (5 x median)
inline constexpr std::size_t INERTIA_VALUES = 4;         // newest history values of the inertia median
inline constexpr double INERTIA_LIMIT = 0.15;            // relative jump replaced by that median
inline constexpr long long EMIT_STEP_HUNDREDTHS = 5;     // 0.05 BPM emission step
inline constexpr double SILENCE_VARIANCE = 1e-8;         // ODF ring variance of a silent update
inline constexpr std::size_t HISTORY_MIN = 20;           // history entries at least
inline constexpr std::size_t HISTORY_PER_SMOOTHING = 4;  // history entries per smoothing step
inline constexpr int PHASE_HARMONICS = 4;                // harmonics choosing the beat's pulse
inline constexpr int PHASE_FINE_HARMONICS = 16;          // harmonics placing the beat, when that mend is on
inline constexpr double FILTER_PEAK_SPAN = 0.03;         // the score peak is sought this close to the state
inline constexpr double FILTER_JUMP = 0.04;              // a state this far from the estimate is jumped to
inline constexpr std::array<double, 4> EARLY_SECS = {4.0, 6.0, 8.0, 10.0};  // s, windows scored while
                                                                            // the long ring fills (that mend on)
inline constexpr std::array<double, 2> QUICK_SECS = {2.0, 3.0};  // s, scored before those with the tempo filter
inline constexpr double HEARD_FLUX = 1e-9;                       // onset strength that marks the first sound
inline constexpr int FIRST_AGREE = 2;                            // updates whose states agree before the first tempo
inline constexpr double FIRST_AGREE_TOL = 0.02;                  // relative
inline constexpr double FIRST_RIVAL = 0.2;        // rival share above which the first tempo waits (that mend on)
inline constexpr double FIRST_RIVAL_LAST = 0.7;   // below it, the last update before FIRST_BY_S reports at once
inline constexpr double FIRST_BY_S = 3.0;         // s of sound: the first tempo is due by then
inline constexpr double OCTAVE_JUMP_SECS = 2.5;   // s an octave jump persists first (that mend on)
inline constexpr int EARLY_JUMP_UPDATES = 2;      // successive updates a jump needs while the long ring fills
inline constexpr double JUMP_RIVAL_SHARE = 0.25;  // share of the belief the estimate keeps that holds a jump
inline constexpr double JUMP_RIVAL_TOL = 0.02;    // relative: the states that count as the estimate's
inline constexpr double CHANGE_HELD = 0.5;        // the filter's tempo in the long window (0 median, 1 peak)
                                                  // below which no change is detected (that mend on)
inline constexpr double CHANGE_UNHEARD = 0.2;     // the short window's new tempo in the long window at or above
                                                  // which it is no change (that mend on)
inline constexpr double CHANGE_METRE_S = 4.0;     // s, newest onset strength whose trains choose a change's factor
}  // namespace tempo_consts

// Sizes that follow from the sample rate and the block size.
struct DerivedSizes {
    double fr = 1.0;               // frames per second
    std::size_t n = 1;             // long ring, frames
    std::size_t n_s = 1;           // short ring, frames
    std::size_t update_every = 1;  // frames between updates
};
DerivedSizes derive_sizes(double rate_hz, int hop_size);

// Autocorrelation of a ring of m values by FFT, with the spectrum it was computed from.
class RingAcf {
public:
    explicit RingAcf(std::size_t m);
    std::size_t m() const { return m_; }
    std::size_t n_fft() const { return fft_.size(); }
    // Copies the ring into time order, oldest value (at position ptr mod m) first.
    std::span<const double> unroll(std::span<const double> ring, std::uint64_t ptr);
    // The newest m values of a longer ring whose next write goes to ptr mod its size, oldest first.
    std::span<const double> unroll_newest(std::span<const double> ring, std::uint64_t ptr);
    // Hann window, mean removal, spectrum and autocorrelation of the unrolled values; returns the
    // value at lag 0 before normalisation (the values are divided by it when above the floor).
    double compute();
    std::span<const double> acf() const { return {acf_.data(), m_}; }
    std::span<const std::complex<double>> spectrum() const { return X_.span(); }

private:
    std::size_t m_;
    std::vector<double> hann_;
    RealFftD fft_;
    AlignedBuffer<double> seq_;                // n_fft: sequence, zero-padded
    AlignedBuffer<std::complex<double>> X_;    // n_fft / 2 + 1
    AlignedBuffer<std::complex<double>> pow_;  // |X|^2, destroyed by the inverse
    AlignedBuffer<double> acf_;                // n_fft
};

struct LagRange {
    long lo = 1, hi = 0;  // inclusive
    bool empty() const { return lo >= hi; }
    std::size_t count() const { return empty() ? 0 : static_cast<std::size_t>(hi - lo + 1); }
};

// The candidate lags of a ring of m values, narrowed by the tap guide window when it applies.
LagRange candidate_lag_range(double fr, std::size_t m, double min_bpm, double max_bpm, bool tap_prior_active,
                             double tap_guide_frac, double prior_bpm);

// score(L) = sum over k = 1..16 with k L < m of acf(k L) / k, for L = lo..hi into out[0..].
void harmonic_scores(std::span<const double> acf, long lo, long hi, std::span<double> out);

// The emission step compares tempi as whole hundredths of a BPM, so that 120.11 after 120.06 is a
// step of 5 and not of 4.9999.
long long to_hundredths(double bpm);
bool emission_due(std::optional<long long> last_hundredths, long long hundredths);

// Values shared with other threads. Written by the audio thread only (and the gates by the
// controller from anywhere); read whole by any thread.
struct EngineStatus {
    std::atomic<double> prior_bpm{DEFAULT_TEMPO_PRESET.prior_bpm};
    std::atomic<double> div2_gate{DEFAULT_TEMPO_PRESET.div2_gate};
    std::atomic<double> mul2_gate{DEFAULT_TEMPO_PRESET.mul2_gate};
    std::atomic<bool> tap_prior_active{false};
    std::atomic<bool> prior_adapted{false};
    std::atomic<bool> precision_active{false};
    static_assert(std::atomic<double>::is_always_lock_free);
};

// Rate-dependent storage of the tempo stages.
struct TempoBuffers {
    explicit TempoBuffers(const DerivedSizes& s);
    DerivedSizes sizes;
    std::vector<double> ring, ring_short, ring_high;  // ring_high: the high bands' part, as long as ring_short
    std::vector<double> ring_cond, ring_short_cond;   // ring and ring_short conditioned (TempoOdf), with that mend
    RingAcf acf_long, acf_short;
    std::vector<std::unique_ptr<RingAcf>> acf_early;  // shorter than the long ring, shortest first
    std::size_t quick_count = 0;                      // of them, the QUICK_SECS windows
    std::vector<double> scores, scratch;              // sized for the widest lag range
    std::vector<double> bpms, bpms_limited, weights;  // per lag: tempo, tempo in range, prior weight
    double weights_prior_lag = -1.0;                  // prior lag and range the weights were computed for
    LagRange weights_range{0, -1};
    std::vector<double> short_scores;
    std::vector<std::unique_ptr<RingAcf>> acf_quick;  // the change detector's newest windows, shortest first
    std::vector<std::vector<double>> quick_scores;    // one curve per such window
    FirstTempoChoice first_choice;                    // the first tempo's metrical choice
    TempoOdf tempo_odf;                               // the flutter measure and the conditioning
};

// When updates run: at every multiple of update_every from n frames on, and from early_from on
// while the long ring fills (0: not before n).
struct UpdateCadence {
    std::size_t update_every = 1, n = 1;
    std::uint64_t early_from = 0;
    bool due(std::uint64_t odf_ptr) const {
        if (odf_ptr % update_every != 0) return false;
        return odf_ptr >= n || (early_from > 0 && odf_ptr >= early_from);
    }
};
UpdateCadence update_cadence(const TempoBuffers& b, const EngineMends& mends);

class TempoTracker {
public:
    // clock: the wall clock of the beat-phase predictions (empty: the system clock).
    TempoTracker(const EngineParams& p, const EngineCallbacks& cb, EngineStatus& status, WallClock clock = {});

    // Rate-dependent state, once, at the first block.
    void attach(std::unique_ptr<TempoBuffers> buffers);
    bool attached() const { return buf_ != nullptr; }
    const DerivedSizes& sizes() const { return buf_->sizes; }

    // One frame's ODF value into both rings, and its high bands' part; true when this frame runs
    // a tempo update.
    bool push_odf(double flux, double high = 0.0);
    // The rings and the frame count as the block path holds them at an update frame.
    void load_rings(std::span<const double> ring, std::span<const double> ring_short, std::span<const double> ring_high,
                    std::uint64_t odf_ptr);
    // How many updates emptied the rings (the signal came back after a long silence).
    std::uint64_t ring_resets() const { return ring_resets_; }
    // The clock ratio as the block path measured it.
    void adopt_clock_drift(const ClockDrift& drift) { clock_drift_ = drift; }
    // An onset at `now` (wall clock, s): recorded when it lies on the beat grid.
    void record_onset(double now);
    // One tempo update.
    void update();

    // Clock-ratio measurements, per block.
    void measure_adc_clock(unsigned long frames, double adc_time, double nominal_rate);
    void measure_loopback_clock(unsigned long frames, double nominal_rate);

    // Tempo operations; between blocks.
    void apply_preset(const TempoPreset& preset);
    void inject_prior(double bpm);
    void clear_tap_prior();

    // Read-only views for tests and tools.
    const KalmanFilter& kalman() const { return kalman_; }
    const OctaveSelector& octave() const { return octave_; }
    const TempoAdaptation& adaptation() const { return adapt_; }
    const TempoStateFilter& tempo_filter() const { return filter_; }
    const BeatGrid& beat_grid() const { return grid_; }  // status getters: any thread
    const ClockDrift& clock_drift() const { return clock_drift_; }
    double history_at(std::size_t i) const { return history_[i]; }  // 0: oldest
    std::size_t history_size() const { return history_.size(); }
    int no_beat_count() const { return no_beat_count_; }
    int silence_count() const { return silence_count_; }
    int high_conf_frames() const { return high_conf_frames_; }
    int precision_frames() const { return precision_frames_; }
    std::uint64_t odf_ptr() const { return odf_ptr_; }
    std::optional<double> last_emitted_bpm() const;
    double min_bpm() const { return min_bpm_; }
    double max_bpm() const { return max_bpm_; }
    double preset_prior_bpm() const { return preset_prior_bpm_; }

    // Octave hypothesis indices.
    static constexpr int H_BASE = OctaveSelector::H_BASE, H_DIV2 = OctaveSelector::H_DIV2,
                         H_MUL2 = OctaveSelector::H_MUL2, H_R43 = OctaveSelector::H_R43;

private:
    void _try_update_history(double acf_peak, const LagRange& range);
    void _emit_bpm(std::optional<double> bpm);
    void _condition_new_frames();                 // the conditioned rings catch up with the rings
    std::span<const double> _ring() const;        // the long ring the windows read
    std::span<const double> _ring_short() const;  // the short ring they read
    void _kalman_update(double z, bool reset = false, double confidence = kalman_consts::DEFAULT_CONFIDENCE);
    double _smoothed_bpm();
    void _adaptive_prior(double confidence);
    void _precision_mode(double confidence);
    void _reset_precision_state();
    void _fast_adapt_check(double fr);
    void _fast_adapt_commit(double bpm_fast);
    void _stuck_recovery(double bpm_raw);
    void _fill_newest_history(double bpm);
    void _filter_reading(std::span<const double> scores, const LagRange& range, double confidence);
    void _filter_change_check(std::span<const double> short_scores, const LagRange& range, double fr);
    void _jump_to(double bpm);
    bool _long_window_holds(double state);            // true: the long window still holds the filter's tempo
    std::optional<double> _long_support(double bpm);  // bpm in this update's long window (empty: not scored)
    void _emit_tempo(bool with_phase);                // the smoothed tempo, when it moved by the emission step
    // A change the newest windows confirm; short_bpm: the short window's best reading.
    std::optional<double> _quick_change(double state_bpm, double short_bpm);
    bool _clear_pulse(double bpm);                          // bpm's pulse train stands out of the newest seconds
    double _fresh_tempo(double bpm, double old_bpm) const;  // a change's tempo chosen afresh at a cut
    std::size_t _fresh_factor(double bpm);                  // the pulse check's factor it starts from
    std::size_t _after_cut() const;                         // the newest frames after the cut
    double _change_metre(double bpm);                       // the factor of a change's tempo its trains choose
    bool _first_tempo_due(double state);                    // true: the first tempo goes out with this update
    bool _first_tempo_deadline() const;                     // true: the last update before FIRST_BY_S of sound
    std::uint64_t _heard_frames() const;                    // onset frames of sound since the first one or a reset
    std::optional<double> _first_tempo(double state);       // the first tempo (empty: it waits)
    bool _early_jump_held(double bpm, bool octave);         // true: this jump waits
    bool _rival_jump_held(double filtered, double state);   // true: this jump waits for the belief
    double _metrical_target(double state);                  // the filter's tempo times the checked factor
    double _kept_first_factor(double state);                // the factor before the pulse check's window
    // The pulse-train contrast of bpm times each factor over the newest n values; chance: less
    // what chance gives a train of that period, and at least 0.
    std::array<double, pulse_check_consts::FACTORS.size()> _pulse_contrasts(double bpm, std::size_t n, bool two_thirds,
                                                                            bool chance) const;
    std::size_t _first_early() const;  // the shortest early window this engine scores
    void _emit_beat_phase(std::span<const std::complex<double>> X, std::size_t n, std::size_t n_fft, double fr,
                          double final_bpm);

    const EngineCallbacks& cb_;
    EngineStatus& status_;
    WallClock clock_;
    const EngineMends mends_;
    bool flutter_ = false;        // the windows read the conditioned rings (a flutter was found)
    bool conditioned_ = false;    // the current update's window was conditioned
    std::uint64_t cond_ptr_ = 0;  // frames the conditioned rings hold
    RingAcf* acf_ = nullptr;      // the window the current update scores
    LagRange long_range_{1, 0};   // the lags of the long window's scores in this update (empty: not scored)
    const int hop_;
    BeatPhaseOptions phase_options_;
    std::unique_ptr<TempoBuffers> buf_;
    std::uint64_t odf_ptr_ = 0;
    std::uint64_t ring_resets_ = 0;

    // Tempo range and prior (live parameters).
    double min_bpm_, max_bpm_, tap_guide_frac_, preset_prior_bpm_;

    // Tempo update.
    BoundedFifo<double> history_;
    int silence_count_ = 0;
    int no_beat_count_ = 0;
    std::optional<long long> last_emitted_hundredths_;

    // Kalman, prior, precision.
    KalmanFilter kalman_;
    int precision_frames_ = 0;
    int high_conf_frames_ = 0;

    // Octave vote, fast adaptation and stuck state, refinement, beat grid, clock ratio.
    OctaveSelector octave_;
    TempoAdaptation adapt_;
    DftRefiner refiner_;
    BeatGrid grid_;
    ClockDrift clock_drift_;
    TempoStateFilter filter_;
    double early_jump_bpm_ = 0.0;  // the jump the early updates are confirming
    int early_jump_run_ = 0;       // successive updates that brought it
    MetricalCheck metrical_;
    bool fresh_change_ = false;  // the last change was chosen afresh at a cut
    double kept_bpm_ = 0.0;      // a first tempo chosen against the filter, kept until the pulse check's window
    ChangeDetector quick_;
    std::uint64_t change_from_ = 0;  // with change windows: the frame a detected change was heard from (0: none) // the
                                     // relative of the filter's tempo that is reported
    double first_candidate_ = 0.0;   // the state of the updates before the first tempo
    int first_agree_ = 0;            // how many of them agree with it
    bool heard_ = false;             // a sound has reached the rings (tempo filter only)
    std::uint64_t heard_from_ = 0;   // the frame it reached them, or of the last silence reset
    std::uint64_t scanned_ = 0;      // frames looked at for it
};

}  // namespace ritmora::engine
