#include "engine/tempo.h"

#include <algorithm>
#include <cmath>

#include "engine/onset.h"

namespace ritmora::engine {

using namespace tempo_consts;

namespace {
double limit(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// Tempo factor of an octave correction label.
double label_factor(const std::string& label) {
    if (label == "\u00F72") return 2.0;
    if (label == "\u00D72") return 0.5;
    if (label == "4:3") return 0.75;
    return 1.0;
}
}  // namespace

DerivedSizes derive_sizes(double rate_hz, int hop_size) {
    DerivedSizes s;
    s.fr = rate_hz / static_cast<double>(std::max(hop_size, 1));
    s.n = static_cast<std::size_t>(std::max(1.0, std::floor(s.fr * ODF_SECS)));
    s.n_s = static_cast<std::size_t>(std::max(1.0, std::floor(s.fr * ODF_SECS_SHORT)));
    s.update_every = static_cast<std::size_t>(std::max(1.0, std::floor(s.fr * UPDATE_SECS)));
    return s;
}

// --- Ring autocorrelation ---

RingAcf::RingAcf(std::size_t m)
    : m_(std::max<std::size_t>(m, 1)),
      hann_(hann_symmetric<double>(m_)),
      fft_(next_fast_len(2 * m_)),
      seq_(fft_.size()),
      X_(fft_.bins()),
      pow_(fft_.bins()),
      acf_(fft_.size()) {}

std::span<const double> RingAcf::unroll(std::span<const double> ring, std::uint64_t ptr) {
    const std::size_t start = static_cast<std::size_t>(ptr % m_);
    std::copy(ring.begin() + static_cast<std::ptrdiff_t>(start), ring.begin() + static_cast<std::ptrdiff_t>(m_),
              seq_.data());
    std::copy(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(start), seq_.data() + (m_ - start));
    return {seq_.data(), m_};
}

double RingAcf::compute() {
    double* s = seq_.data();
    for (std::size_t i = 0; i < m_; ++i) s[i] *= hann_[i];
    const double avg = sum(std::span<const double>(s, m_)) / static_cast<double>(m_);
    for (std::size_t i = 0; i < m_; ++i) s[i] -= avg;
    // The padding beyond m stays zero: the forward transform keeps its input.
    fft_.forward(s, X_.data());
    const std::size_t bins = fft_.bins();
    for (std::size_t k = 0; k < bins; ++k) pow_[k] = std::norm(X_[k]);
    fft_.inverse(pow_.data(), acf_.data());
    const double scale = 1.0 / static_cast<double>(fft_.size());
    const double peak = acf_[0] * scale;
    const double norm = peak > NUM_FLOOR ? scale / peak : scale;
    for (std::size_t i = 0; i < m_; ++i) acf_[i] *= norm;
    return peak;
}

LagRange candidate_lag_range(double fr, std::size_t m, double min_bpm, double max_bpm, bool tap_prior_active,
                             double tap_guide_frac, double prior_bpm) {
    LagRange r;
    r.lo = std::max(1L, static_cast<long>(std::floor(fr * 60.0 / max_bpm)));
    r.hi = std::min(static_cast<long>(m) - 1, round_half_even(fr * 60.0 / min_bpm));
    const double f = tap_guide_frac;
    if (tap_prior_active && f > 0.0 && f < 1.0 && prior_bpm > 0.0) {
        const long tap_lo = std::max(r.lo, round_half_even(fr * 60.0 / (prior_bpm * (1.0 + f))));
        const long tap_hi = std::min(r.hi, round_half_even(fr * 60.0 / (prior_bpm * (1.0 - f))));
        if (tap_lo < tap_hi) {
            r.lo = tap_lo;
            r.hi = tap_hi;
        }
    }
    return r;
}

void harmonic_scores(std::span<const double> acf, long lo, long hi, std::span<double> out) {
    static constexpr std::array<double, N_HARMONICS + 1> inv_k = [] {
        std::array<double, N_HARMONICS + 1> a{};
        for (int k = 1; k <= N_HARMONICS; ++k) a[static_cast<std::size_t>(k)] = 1.0 / k;
        return a;
    }();
    const std::size_t m = acf.size();
    const std::size_t first = static_cast<std::size_t>(lo);
    const std::size_t count = static_cast<std::size_t>(hi - lo + 1);
    std::fill_n(out.begin(), count, 0.0);
    // Harmonic by harmonic, so the lags' sums do not wait on each other; each lag still adds its
    // terms in the order k = 1, 2, ...
    for (std::size_t k = 1; k <= static_cast<std::size_t>(N_HARMONICS); ++k) {
        const double w = inv_k[k];
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t idx = (first + i) * k;
            if (idx >= m) break;  // longer lags reach further still
            out[i] += acf[idx] * w;
        }
    }
}

long long to_hundredths(double bpm) { return std::llround(bpm * 100.0); }

bool emission_due(std::optional<long long> last_hundredths, long long hundredths) {
    return !last_hundredths || std::llabs(hundredths - *last_hundredths) >= EMIT_STEP_HUNDREDTHS;
}

double parabolic_lag(std::span<const double> scores, std::size_t p, long lo) {
    const double lag = static_cast<double>(lo) + static_cast<double>(p);
    if (p == 0 || p + 1 >= scores.size()) return lag;
    const double a = scores[p - 1], b = scores[p], c = scores[p + 1];
    const double d = a - 2.0 * b + c;
    if (std::abs(d) <= NUM_FLOOR) return lag;
    return lag + 0.5 * (a - c) / d;
}

// --- Tracker ---

TempoBuffers::TempoBuffers(const DerivedSizes& s)
    : sizes(s),
      ring(s.n, 0.0),
      ring_short(s.n_s, 0.0),
      acf_long(s.n),
      acf_short(s.n_s),
      scores(s.n, 0.0),
      scratch(s.n, 0.0),
      bpms(s.n, 0.0),
      bpms_limited(s.n, 0.0),
      weights(s.n, 0.0),
      short_scores(s.n_s, 0.0) {}

TempoTracker::TempoTracker(const EngineParams& p, const EngineCallbacks& cb, EngineStatus& status)
    : cb_(cb),
      status_(status),
      min_bpm_(p.min_bpm),
      max_bpm_(p.max_bpm),
      tap_guide_frac_(p.tap_guide_frac),
      preset_prior_bpm_(p.prior_bpm),
      history_(std::max<std::size_t>(HISTORY_PER_SMOOTHING * static_cast<std::size_t>(std::max(p.smoothing, 0)),
                                     HISTORY_MIN)),
      beat_times_(onset_consts::BGRID_MAX_BEATS) {
    status_.prior_bpm.store(p.prior_bpm);
    status_.div2_gate.store(p.div2_gate);
    status_.mul2_gate.store(p.mul2_gate);
}

void TempoTracker::attach(std::unique_ptr<TempoBuffers> buffers) { buf_ = std::move(buffers); }

std::optional<double> TempoTracker::last_emitted_bpm() const {
    if (!last_emitted_hundredths_) return std::nullopt;
    return static_cast<double>(*last_emitted_hundredths_) / 100.0;
}

bool TempoTracker::push_odf(double flux) {
    TempoBuffers& b = *buf_;
    b.ring[static_cast<std::size_t>(odf_ptr_ % b.sizes.n)] = flux;
    b.ring_short[static_cast<std::size_t>(odf_ptr_ % b.sizes.n_s)] = flux;
    ++odf_ptr_;
    return odf_ptr_ >= b.sizes.n && odf_ptr_ % b.sizes.update_every == 0;
}

void TempoTracker::record_onset(double now) {
    if (!kalman_.x) return;
    const double period = 60.0 / *kalman_.x;
    if (beat_times_.empty() || on_beat_grid(now, beat_times_.back(), period)) {
        beat_times_.push(now);
        status_.beat_grid_beats.store(static_cast<int>(beat_times_.size()), std::memory_order_relaxed);
    }
}

void TempoTracker::_emit_bpm(std::optional<double> bpm) {
    if (cb_.on_bpm) cb_.on_bpm(bpm);
}

const std::string& TempoTracker::_current_correction() const {
    static const std::string labels[4] = {"", "\u00F72", "\u00D72", "4:3"};
    return labels[(hyp_active_ >= H_BASE && hyp_active_ <= H_R43) ? hyp_active_ : H_BASE];
}

void TempoTracker::_reset_hypotheses() {
    hyp_vote_.fill(0.0);
    hyp_active_ = H_BASE;
}

void TempoTracker::update() {
    TempoBuffers& b = *buf_;
    const double fr = b.sizes.fr;
    const std::size_t n = b.sizes.n;

    const std::span<const double> seq = b.acf_long.unroll(b.ring, odf_ptr_);
    if (population_variance(seq) < SILENCE_VARIANCE) {
        ++silence_count_;
        ++no_beat_count_;
        if (no_beat_count_ >= NO_BEAT_FRAMES) {
            last_emitted_hundredths_.reset();
            _emit_bpm(std::nullopt);
        } else if (kalman_.x) {
            _emit_bpm(static_cast<double>(std::llround(*kalman_.x * 10.0)) / 10.0);
        }
        return;
    }
    if (silence_count_ >= SILENCE_RESET_N) {
        std::fill(b.ring.begin(), b.ring.end(), 0.0);
        std::fill(b.ring_short.begin(), b.ring_short.end(), 0.0);
        fast_adapt_count_ = 0;
        fast_adapt_cand_ = 0.0;
        fast_adapt_cooldown_ = 0;
        stuck_count_ = 0;
        _reset_hypotheses();
        silence_count_ = 0;
        _reset_precision_state();
        last_emitted_hundredths_.reset();
        _emit_bpm(std::nullopt);
        return;
    }
    silence_count_ = 0;

    const double acf_peak = b.acf_long.compute();
    const LagRange range = candidate_lag_range(fr, n, min_bpm_, max_bpm_, status_.tap_prior_active.load(),
                                               tap_guide_frac_, status_.prior_bpm.load());
    if (!range.empty()) _try_update_history(acf_peak, range);

    if (no_beat_count_ >= NO_BEAT_FRAMES) {
        last_emitted_hundredths_.reset();
        _emit_bpm(std::nullopt);
    } else if (!history_.empty() && kalman_.x) {
        double final_bpm = _smoothed_bpm();
        if (const std::optional<double> ratio = _stage_clock_ratio()) final_bpm *= *ratio;
        const long long hundredths = to_hundredths(final_bpm);
        if (emission_due(last_emitted_hundredths_, hundredths)) {
            last_emitted_hundredths_ = hundredths;
            _emit_bpm(static_cast<double>(hundredths) / 100.0);
        }
        _stage_emit_beat_phase(b.acf_long.spectrum(), n, b.acf_long.n_fft(), fr, final_bpm);
    }

    if (kalman_.x) _fast_adapt_check(fr);
}

void TempoTracker::_try_update_history(double acf_peak, const LagRange& range) {
    TempoBuffers& b = *buf_;
    const double fr = b.sizes.fr;
    const std::size_t n = b.sizes.n;
    const std::size_t count = range.count();
    const std::span<double> scores(b.scores.data(), count);
    const std::span<double> bpms(b.bpms_limited.data(), count);

    harmonic_scores(b.acf_long.acf(), range.lo, range.hi, scores);

    // The prior weights change only with the prior and the range: computed again only then.
    const double prior_lag = fr * 60.0 / status_.prior_bpm.load();
    if (prior_lag != b.weights_prior_lag || range.lo != b.weights_range.lo || range.hi != b.weights_range.hi) {
        const double width = PRIOR_WIDTH * prior_lag;
        for (std::size_t i = 0; i < count; ++i) {
            const double lag = static_cast<double>(range.lo + static_cast<long>(i));
            const double z = (lag - prior_lag) / width;
            b.weights[i] = PRIOR_FLOOR + PRIOR_HEIGHT * std::exp(-0.5 * z * z);
            b.bpms[i] = 60.0 * fr / lag;
        }
        b.weights_prior_lag = prior_lag;
        b.weights_range = range;
    }
    std::size_t p = 0;
    double best = -HUGE_VAL;
    for (std::size_t i = 0; i < count; ++i) {
        const double weighted = scores[i] * b.weights[i];
        if (weighted > best) {
            best = weighted;
            p = i;
        }
        bpms[i] = limit(b.bpms[i], min_bpm_, max_bpm_);
    }

    const double noise = std::max(median(scores, b.scratch), NUM_FLOOR);
    const double confidence = limit(scores[p] / (CONF_SCALE * noise), 0.0, 1.0);
    if (cb_.on_confidence) cb_.on_confidence(confidence);
    if (cb_.on_debug_acf_curve) cb_.on_debug_acf_curve(scores, bpms);

    const bool rejected = scores[p] < ACCEPT_RATIO * noise || acf_peak <= NUM_FLOOR;
    const bool held = kalman_.x.has_value() && confidence < CONF_HOLD;
    if (rejected || held) {
        if (cb_.on_debug_acf) cb_.on_debug_acf(confidence, _current_correction());
        high_conf_frames_ = 0;
        ++no_beat_count_;
        return;
    }

    const double frac_lag = parabolic_lag(scores, p, range.lo);
    const double bpm_base = limit(60.0 * fr / frac_lag, min_bpm_, max_bpm_);
    const std::string& label = _stage_select_hypothesis(p, range, scores, n, fr);
    double bpm_raw = limit(bpm_base * label_factor(label), min_bpm_, max_bpm_);
    bpm_raw = _stage_refine_bpm_dft(bpm_raw, b.acf_long.spectrum(), b.acf_long.n_fft(), fr);

    double bpm = bpm_raw;
    const bool recovery = _stage_stuck_check(bpm_raw, label, confidence);
    if (!recovery && label.empty() && history_.size() >= INERTIA_VALUES) {
        std::array<double, INERTIA_VALUES> newest{};
        std::array<double, INERTIA_VALUES> work{};
        for (std::size_t i = 0; i < INERTIA_VALUES; ++i) newest[i] = history_[history_.size() - INERTIA_VALUES + i];
        const double med = median(newest, work);
        if (std::abs(bpm / med - 1.0) > INERTIA_LIMIT) bpm = med;
    }

    history_.push(bpm);
    _kalman_update(bpm, false, confidence);
    no_beat_count_ = 0;
    if (cb_.on_debug_acf) cb_.on_debug_acf(confidence, label);
    _adaptive_prior(confidence);
    _precision_mode(confidence);
}

void TempoTracker::_fast_adapt_check(double fr) {
    if (_stage_fast_adapt_cooldown()) return;
    TempoBuffers& b = *buf_;
    const std::size_t n_s = b.sizes.n_s;
    if (population_variance(b.acf_short.unroll(b.ring_short, odf_ptr_)) < SILENCE_VARIANCE) return;
    if (b.acf_short.compute() <= NUM_FLOOR) return;
    const LagRange range = candidate_lag_range(fr, n_s, min_bpm_, max_bpm_, status_.tap_prior_active.load(),
                                               tap_guide_frac_, status_.prior_bpm.load());
    if (range.empty()) return;
    const std::span<double> scores(b.short_scores.data(), range.count());
    harmonic_scores(b.acf_short.acf(), range.lo, range.hi, scores);
    _stage_fast_adapt_decide(scores, range.lo, fr);
}

// --- Clock ratio ---

void TempoTracker::measure_adc_clock([[maybe_unused]] unsigned long frames, [[maybe_unused]] double adc_time,
                                     [[maybe_unused]] double nominal_rate) {
    // Clock-drift measurement from ADC time stamps: not measured here.
}

void TempoTracker::measure_loopback_clock([[maybe_unused]] unsigned long frames,
                                          [[maybe_unused]] double nominal_rate) {
    // Clock-drift measurement on the loopback path: not measured here.
}

std::optional<double> TempoTracker::_stage_clock_ratio() const { return std::nullopt; }

// --- Stages passed through ---

const std::string& TempoTracker::_stage_select_hypothesis([[maybe_unused]] std::size_t peak_i,
                                                          [[maybe_unused]] const LagRange& range,
                                                          [[maybe_unused]] std::span<const double> scores,
                                                          [[maybe_unused]] std::size_t n,
                                                          [[maybe_unused]] double fr) {
    // The octave vote (inputs also: status_.div2_gate, status_.mul2_gate, hyp_vote_, hyp_active_)
    // leaves the base hypothesis in force.
    return _current_correction();
}

double TempoTracker::_stage_refine_bpm_dft(double bpm_coarse, [[maybe_unused]] std::span<const std::complex<double>> X,
                                           [[maybe_unused]] std::size_t n_fft, [[maybe_unused]] double fr) {
    return bpm_coarse;
}

bool TempoTracker::_stage_stuck_check([[maybe_unused]] double bpm_raw, [[maybe_unused]] const std::string& label,
                                      [[maybe_unused]] double confidence) {
    return false;
}

double TempoTracker::_stage_beat_grid_blend(double kalman_x) { return kalman_x; }

void TempoTracker::_stage_emit_beat_phase([[maybe_unused]] std::span<const std::complex<double>> X,
                                          [[maybe_unused]] std::size_t n, [[maybe_unused]] std::size_t n_fft,
                                          [[maybe_unused]] double fr, [[maybe_unused]] double final_bpm) {}

bool TempoTracker::_stage_fast_adapt_cooldown() { return false; }

void TempoTracker::_stage_fast_adapt_decide([[maybe_unused]] std::span<const double> scores,
                                            [[maybe_unused]] long lo, [[maybe_unused]] double fr) {}

}  // namespace ritmora::engine
