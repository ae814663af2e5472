/*
 * Turns a stream of onset-strength values into a tempo, a confidence and a beat phase. Each frame
 * is pushed into rings of several lengths, and when an update is due the tracker picks the window
 * that the music so far can fill, autocorrelates it and scores the candidate lags by their
 * harmonics. The best lag then goes either to the tempo filter or through octave choice, spectral
 * refinement and an inertia check into the Kalman estimate. Silence and low confidence are counted
 * apart from this path and can withdraw the tempo or clear the state. Once the long ring is
 * scored, a shorter one is watched for tempo changes. Buffers are built beforehand and attached,
 * since updates run on working memory that is already there.
 */
#include "engine/tempo.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/floors.h"
#include "engine/onset.h"

namespace ritmora::engine {

using namespace tempo_consts;

namespace {
// Unlike std::clamp this stays defined when lo is above hi, and then gives hi.
double limit(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// Seconds since the system clock's epoch; the tracker falls back on it when it is constructed
// without a clock.
double system_wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

// A hop below 1 counts as 1, and each size is at least 1, so the divisions and the ring indices
// taken modulo these sizes stay valid. At 44100 Hz with a hop of 512, fr is about 86.13 frames per
// second.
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

// The ring is taken to be exactly m_ long, so the next write position is also the oldest value.
// With m_ = 5 and ptr = 7 the copy takes indices 2, 3, 4 and then 0, 1. The result points into
// seq_, which compute() overwrites.
std::span<const double> RingAcf::unroll(std::span<const double> ring, std::uint64_t ptr) {
    const std::size_t start = static_cast<std::size_t>(ptr % m_);
    std::copy(ring.begin() + static_cast<std::ptrdiff_t>(start), ring.begin() + static_cast<std::ptrdiff_t>(m_),
              seq_.data());
    std::copy(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(start), seq_.data() + (m_ - start));
    return {seq_.data(), m_};
}

std::span<const double> RingAcf::unroll_newest(std::span<const double> ring, std::uint64_t ptr) {
    const std::size_t n = ring.size();
    // Adding n before subtracting m_ keeps the unsigned sum from wrapping at a small ptr. With n =
    // 8, m_ = 3 and ptr = 10 the indices are 7, 0, 1, which hold frames 7, 8 and 9.
    for (std::size_t i = 0; i < m_; ++i)
        seq_[i] = ring[static_cast<std::size_t>((ptr + n - m_ + i) % n)];  // m_ <= n: oldest of them first
    return {seq_.data(), m_};
}

// Its elementwise loops built for AVX-512 and AVX2 too (RITMORA_CLONES).
RITMORA_CLONES double RingAcf::compute() {
    // Works in place on what the last unroll left in seq_, so each call needs a fresh unroll
    // first; a second call would window the same values twice.
    double* s = seq_.data();
    for (std::size_t i = 0; i < m_; ++i) s[i] *= hann_[i];
    // The mean is taken after windowing, so the values that enter the transform sum to zero and no
    // constant offset lifts all lags alike.
    const double avg = sum(std::span<const double>(s, m_)) / static_cast<double>(m_);
    for (std::size_t i = 0; i < m_; ++i) s[i] -= avg;
    // The padding beyond m stays zero: the forward transform keeps its input.
    fft_.forward(s, X_.data());
    const std::size_t bins = fft_.bins();
    // The inverse transform of the power spectrum is the autocorrelation. The transform length of
    // at least 2 * m_ keeps the circular wrap-around out of the lags below m_.
    for (std::size_t k = 0; k < bins; ++k) pow_[k] = std::norm(X_[k]);
    fft_.inverse(pow_.data(), acf_.data());
    const double scale = 1.0 / static_cast<double>(fft_.size());
    const double peak = acf_[0] * scale;
    // Lag 0 becomes 1 when there is energy; otherwise just the transform's own scale is applied,
    // which avoids dividing by almost nothing. The caller gets the peak from before this
    // normalisation and can still judge the energy.
    const double norm = peak > ENERGY_FLOOR ? scale / peak : scale;
    for (std::size_t i = 0; i < m_; ++i) acf_[i] *= norm;
    return peak;
}

// Fast tempos are short lags, so max_bpm sets the lower end. Lag 0 is excluded because it holds
// the energy, and m - 1 is the last lag there is. The result can be empty, which callers must test
// before they use its count.
LagRange candidate_lag_range(double fr, std::size_t m, double min_bpm, double max_bpm, bool tap_prior_active,
                             double tap_guide_frac, double prior_bpm) {
    LagRange r;
    r.lo = std::max(1L, static_cast<long>(std::floor(bpm_to_lag(max_bpm, fr))));
    r.hi = std::min(static_cast<long>(m) - 1, round_half_even(bpm_to_lag(min_bpm, fr)));
    const double f = tap_guide_frac;
    if (tap_prior_active && f > 0.0 && f < 1.0 && prior_bpm > 0.0) {
        // With a prior of 120 BPM and a fraction of 0.2 the lags run from those of 144 BPM to
        // those of 96 BPM. If fewer than two lags would remain, the full range stays.
        const long tap_lo = std::max(r.lo, round_half_even(bpm_to_lag(prior_bpm * (1.0 + f), fr)));
        const long tap_hi = std::min(r.hi, round_half_even(bpm_to_lag(prior_bpm * (1.0 - f), fr)));
        if (tap_lo < tap_hi) {
            r.lo = tap_lo;
            r.hi = tap_hi;
        }
    }
    return r;
}

// Needs 1 <= lo <= hi and room for hi - lo + 1 values in out. With 100 lags, lag 40 collects at
// most acf[40] + acf[80] / 2, since its third multiple lies outside; long lags thus sum fewer
// terms than short ones.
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

// Whole hundredths make the comparison of emitted tempos exact: 120.456 becomes 12046.
long long to_hundredths(double bpm) { return std::llround(bpm * 100.0); }

bool emission_due(std::optional<long long> last_hundredths, long long hundredths) {
    return !last_hundredths || std::llabs(hundredths - *last_hundredths) >= EMIT_STEP_HUNDREDTHS;
}

// --- Tracker ---

TempoBuffers::TempoBuffers(const DerivedSizes& s)
    : sizes(s),
      ring(s.n, 0.0),
      ring_short(s.n_s, 0.0),
      ring_high(s.n_s, 0.0),
      ring_cond(s.n, 0.0),
      ring_short_cond(s.n_s, 0.0),
      acf_long(s.n),
      acf_short(s.n_s),
      scores(s.n, 0.0),
      scratch(s.n, 0.0),
      bpms(s.n, 0.0),
      bpms_limited(s.n, 0.0),
      weights(s.n, 0.0),
      short_scores(s.n_s, 0.0),
      first_choice(s.fr),
      tempo_odf(s.fr, s.n) {
    // Windows that are too short or not shorter than the long ring are skipped, and the return
    // value lets the caller count those kept.
    auto add = [&](double secs) {
        const auto m = static_cast<std::size_t>(std::floor(s.fr * secs));
        if (m < 2 || m >= s.n) return false;
        acf_early.push_back(std::make_unique<RingAcf>(m));
        return true;
    };
    // The quick windows must be added first: quick_count then doubles as the index of the first
    // early window.
    for (double secs : QUICK_SECS) quick_count += add(secs) ? 1 : 0;
    for (double secs : EARLY_SECS) add(secs);
    for (double secs : change_detector_consts::WINDOW_SECS) {
        const auto m = static_cast<std::size_t>(std::floor(s.fr * secs));
        // Stopping instead of skipping keeps index i of acf_quick and quick_scores matched to
        // entry i of WINDOW_SECS.
        if (m < 4 || m > s.n) break;
        acf_quick.push_back(std::make_unique<RingAcf>(m));
        quick_scores.emplace_back(m, 0.0);
    }
}

// The option lambdas translate the mends into each stage's settings at construction. The prior and
// the gates go into the shared status, and updates read them from there, so a later change in the
// status takes effect without a new tracker.
TempoTracker::TempoTracker(const EngineParams& p, const EngineCallbacks& cb, EngineStatus& status, WallClock clock)
    : cb_(cb),
      status_(status),
      clock_(clock ? std::move(clock) : WallClock(system_wall_clock)),
      mends_(p.mends),
      hop_(std::max(p.hop_size, 1)),
      min_bpm_(p.preset.min_bpm),
      max_bpm_(p.preset.max_bpm),
      tap_guide_frac_(p.tap_guide_frac),
      preset_prior_bpm_(p.preset.prior_bpm),
      history_(std::max<std::size_t>(HISTORY_PER_SMOOTHING * static_cast<std::size_t>(std::max(p.smoothing, 0)),
                                     HISTORY_MIN)),
      octave_([&] {
          OctaveOptions o;
          o.three_quarter_on_corrected = p.mends.three_quarter_on_corrected;
          return o;
      }()),
      adapt_(0,
             [&] {
                 AdaptationOptions o;
                 o.commit_needs_agreement = p.mends.fast_commit_needs_agreement;
                 return o;
             }()),
      refiner_([&] {
          DftRefineOptions o;
          o.maximum_only = p.mends.dft_maximum_only;
          return o;
      }()),
      quick_(p.mends.change_family) {
    filter_.set_range(min_bpm_, max_bpm_);
    phase_options_.window_dated = mends_.beat_phase_delay;
    phase_options_.harmonics = mends_.beat_phase_harmonics ? PHASE_HARMONICS : 1;
    if (mends_.beat_phase_sharp) phase_options_.fine_harmonics = PHASE_FINE_HARMONICS;
    status_.prior_bpm.store(p.preset.prior_bpm);
    status_.div2_gate.store(p.preset.div2_gate);
    status_.mul2_gate.store(p.preset.mul2_gate);
}

// Takes ownership, and must come before push_odf(), load_rings() and update(), which dereference
// buf_. The frame counter and the estimates are left as they are.
void TempoTracker::attach(std::unique_ptr<TempoBuffers> buffers) { buf_ = std::move(buffers); }

std::optional<double> TempoTracker::last_emitted_bpm() const {
    if (!last_emitted_hundredths_) return std::nullopt;
    return static_cast<double>(*last_emitted_hundredths_) / 100.0;
}

// odf_ptr_ counts frames and is never reduced to an index, so rings of different lengths share it,
// each taking its own modulo. The return value tells the caller that update() is due; nothing is
// scored here.
bool TempoTracker::push_odf(double flux, double high) {
    TempoBuffers& b = *buf_;
    b.ring[static_cast<std::size_t>(odf_ptr_ % b.sizes.n)] = flux;
    b.ring_short[static_cast<std::size_t>(odf_ptr_ % b.sizes.n_s)] = flux;
    b.ring_high[static_cast<std::size_t>(odf_ptr_ % b.sizes.n_s)] = high;
    ++odf_ptr_;
    return update_cadence(b, mends_).due(odf_ptr_);
}

UpdateCadence update_cadence(const TempoBuffers& b, const EngineMends& mends) {
    UpdateCadence c;
    c.update_every = b.sizes.update_every;
    c.n = b.sizes.n;
    // While the long ring fills, the part already filled is scored once the shortest window is in.
    const std::size_t first = mends.tempo_filter ? 0 : b.quick_count;
    if (mends.early_estimate && first < b.acf_early.size()) c.early_from = b.acf_early[first]->m();
    return c;
}

// Positions in the rings follow from the frame counter, so odf_ptr has to be the counter the rings
// were written with; another value would shift oldest and newest.
void TempoTracker::load_rings(std::span<const double> ring, std::span<const double> ring_short,
                              std::span<const double> ring_high, std::uint64_t odf_ptr) {
    TempoBuffers& b = *buf_;
    std::copy_n(ring.begin(), std::min(ring.size(), b.ring.size()), b.ring.begin());
    std::copy_n(ring_short.begin(), std::min(ring_short.size(), b.ring_short.size()), b.ring_short.begin());
    std::copy_n(ring_high.begin(), std::min(ring_high.size(), b.ring_high.size()), b.ring_high.begin());
    odf_ptr_ = odf_ptr;
}

// The cadence and the window choice must start from the same window, or updates would come due
// before there is anything to score.
std::size_t TempoTracker::_first_early() const {
    return mends_.tempo_filter ? 0 : buf_->quick_count;
}  // as update_cadence

// Without a Kalman estimate the grid refuses the onset, so no beat times gather before the first
// tempo.
void TempoTracker::record_onset(double now) { grid_.offer_onset(now, kalman_.x); }

void TempoTracker::_emit_bpm(std::optional<double> bpm) {
    if (cb_.on_bpm) cb_.on_bpm(bpm);
}

std::span<const double> TempoTracker::_ring() const { return flutter_ ? buf_->ring_cond : buf_->ring; }
std::span<const double> TempoTracker::_ring_short() const {
    return flutter_ ? buf_->ring_short_cond : buf_->ring_short;
}

void TempoTracker::_condition_new_frames() {
    TempoBuffers& b = *buf_;
    const std::uint64_t n = b.sizes.n, n_s = b.sizes.n_s;
    // Each frame passes the conditioner once and in order, starting where the last call stopped.
    // Frames already overwritten in the ring are skipped, and the test before the subtraction
    // keeps the unsigned difference from wrapping.
    for (std::uint64_t f = std::max(cond_ptr_, odf_ptr_ > n ? odf_ptr_ - n : 0); f < odf_ptr_; ++f) {
        const double v = b.tempo_odf.step(b.ring[static_cast<std::size_t>(f % n)]);
        b.ring_cond[static_cast<std::size_t>(f % n)] = v;
        b.ring_short_cond[static_cast<std::size_t>(f % n_s)] = v;
    }
    cond_ptr_ = odf_ptr_;
}

// The order matters: choose the window, test it for silence, then autocorrelate and score, and
// emit last. Conditioning runs even while the raw rings are in use, so that the conditioned ones
// are already filled when flutter_ switches over.
void TempoTracker::update() {
    TempoBuffers& b = *buf_;
    const double fr = b.sizes.fr;
    std::span<const double> seq;
    if (mends_.tempo_odf) _condition_new_frames();
    // Frames that hold sound: with the tempo filter, the silence before the music does not count.
    if (mends_.tempo_filter && !heard_) {
        const std::uint64_t n = b.sizes.n;
        for (std::uint64_t f = std::max(scanned_, odf_ptr_ > n ? odf_ptr_ - n : 0); f < odf_ptr_ && !heard_; ++f)
            if (b.ring[static_cast<std::size_t>(f % n)] > HEARD_FLUX) {
                heard_ = true;
                heard_from_ = f;
            }
        // Frames found silent are not searched again at the next update.
        scanned_ = odf_ptr_;
    }
    std::uint64_t filled = mends_.tempo_filter ? odf_ptr_ - (heard_ ? heard_from_ : odf_ptr_) : odf_ptr_;
    // After a detected change the windows cover the new music only, as while the ring first filled.
    if (change_from_ > 0 && odf_ptr_ - change_from_ >= b.sizes.n) change_from_ = 0;
    // With a change at frame 1000 and the counter at 1300, 300 frames count as filled, so an early
    // window is chosen although the long ring is full of older music.
    if (change_from_ > 0) filled = std::min<std::uint64_t>(filled, odf_ptr_ - change_from_);
    if (filled >= b.sizes.n || (odf_ptr_ >= b.sizes.n && !mends_.early_estimate)) {
        acf_ = &b.acf_long;
        seq = acf_->unroll(b.ring, odf_ptr_);
    } else {
        // The longest early window that the filled part covers.
        const std::size_t first = _first_early();
        if (first >= b.acf_early.size() || filled < b.acf_early[first]->m()) {
            if (odf_ptr_ < b.sizes.n) return;  // nothing to score yet
            acf_ = &b.acf_long;                // silence so far: the long ring says so
            seq = acf_->unroll(b.ring, odf_ptr_);
        } else {
            acf_ = b.acf_early[first].get();
            // The last window that fits wins, which is the longest as long as the windows are
            // stored in ascending order.
            for (std::size_t i = first; i < b.acf_early.size(); ++i)
                if (b.acf_early[i]->m() <= filled) acf_ = b.acf_early[i].get();
            seq = acf_->unroll_newest(b.ring, odf_ptr_);
        }
    }
    // Where the partials of a sustained sound beat, the windows read the conditioned rings.
    // A window of FLUTTER_MIN_S at least measures it: the first tempo is chosen on the onset strength
    // as heard.
    if (mends_.tempo_odf && !flutter_ && static_cast<double>(acf_->m()) >= tempo_odf_consts::FLUTTER_MIN_S * fr &&
        b.tempo_odf.flutter(seq) >= tempo_odf_consts::FLUTTER_ON)
        flutter_ = true;
    // The window was copied from the raw ring for the measurement, so it has to be copied again
    // from the conditioned one.
    if (flutter_) seq = acf_ == &b.acf_long ? acf_->unroll(_ring(), odf_ptr_) : acf_->unroll_newest(_ring(), odf_ptr_);
    conditioned_ = flutter_;
    const std::size_t n = acf_->m();
    if (population_variance(seq) < SILENCE_VARIANCE) {
        ++silence_count_;
        ++no_beat_count_;
        // The counter rises once per update, not once per onset-strength frame, and both silent
        // and unconvincing updates feed it.
        if (no_beat_count_ >= NO_BEAT_FRAMES) {
            last_emitted_hundredths_.reset();
            _emit_bpm(std::nullopt);
        } else if (kalman_.x) {
            _emit_bpm(static_cast<double>(std::llround(*kalman_.x * 10.0)) / 10.0);
        }
        return;
    }
    // This runs on the first update with sound after a long silence. It clears what belongs to the
    // old music and spends the whole update on it; scoring resumes with later frames.
    if (silence_count_ >= SILENCE_RESET_N) {
        std::fill(b.ring.begin(), b.ring.end(), 0.0);
        std::fill(b.ring_short.begin(), b.ring_short.end(), 0.0);
        std::fill(b.ring_high.begin(), b.ring_high.end(), 0.0);
        std::fill(b.ring_cond.begin(), b.ring_cond.end(), 0.0);
        std::fill(b.ring_short_cond.begin(), b.ring_short_cond.end(), 0.0);
        b.tempo_odf.reset();
        ++ring_resets_;
        adapt_.reset();
        octave_.reset();
        filter_.reset();
        metrical_.reset();
        fresh_change_ = false;
        kept_bpm_ = 0.0;
        quick_.reset();
        early_jump_run_ = 0;
        first_agree_ = 0;
        flutter_ = false;
        heard_from_ = odf_ptr_;  // the rings hold nothing older
        silence_count_ = 0;
        _reset_precision_state();
        last_emitted_hundredths_.reset();
        _emit_bpm(std::nullopt);
        return;
    }
    // Any update with sound restarts the count, so the reset above needs an unbroken run of silent
    // updates.
    silence_count_ = 0;

    const double acf_peak = acf_->compute();
    const LagRange range = candidate_lag_range(fr, n, min_bpm_, max_bpm_, status_.tap_prior_active.load(),
                                               tap_guide_frac_, status_.prior_bpm.load());
    // Marks the long window as unscored; _try_update_history() fills it in when the long ring is
    // the one used.
    long_range_ = LagRange{1, 0};
    if (!range.empty()) _try_update_history(acf_peak, range);

    if (no_beat_count_ >= NO_BEAT_FRAMES) {
        last_emitted_hundredths_.reset();
        _emit_bpm(std::nullopt);
    } else if (!history_.empty() && kalman_.x) {
        _emit_tempo(true);
    }

    // While the long ring fills, the scored window is no longer than a few short windows: fast
    // adaptation waits for the full ring.
    if (kalman_.x && acf_ == &b.acf_long) _fast_adapt_check(fr);
}

void TempoTracker::_emit_tempo(bool with_phase) {
    // The clock correction applies to the output alone and does not flow back into the estimate.
    const double final_bpm = clock_drift_.correct(_smoothed_bpm());
    const long long hundredths = to_hundredths(final_bpm);
    // The comparison is with the last tempo sent, not the last one computed, so a slow drift still
    // gets reported once it adds up to a full step.
    if (emission_due(last_emitted_hundredths_, hundredths)) {
        last_emitted_hundredths_ = hundredths;
        _emit_bpm(static_cast<double>(hundredths) / 100.0);
    }
    if (with_phase) _emit_beat_phase(acf_->spectrum(), acf_->m(), acf_->n_fft(), buf_->sizes.fr, final_bpm);
}

// Leaves the estimate untouched when the reading is rejected or held. An accepted reading takes
// one of two routes, the tempo filter or the octave and Kalman stages, and never both.
void TempoTracker::_try_update_history(double acf_peak, const LagRange& range) {
    TempoBuffers& b = *buf_;
    const double fr = b.sizes.fr;
    const std::size_t n = acf_->m();
    const std::size_t count = range.count();
    const std::span<double> scores(b.scores.data(), count);
    const std::span<double> bpms(b.bpms_limited.data(), count);

    harmonic_scores(acf_->acf(), range.lo, range.hi, scores);
    if (acf_ == &b.acf_long) long_range_ = range;

    // The prior weights change only with the prior and the range: computed again only then.
    const double prior_lag = bpm_to_lag(status_.prior_bpm.load(), fr);
    if (prior_lag != b.weights_prior_lag || range.lo != b.weights_range.lo || range.hi != b.weights_range.hi) {
        const double width = PRIOR_WIDTH * prior_lag;
        for (std::size_t i = 0; i < count; ++i) {
            const double lag = static_cast<double>(range.lo + static_cast<long>(i));
            // One width away from the prior the bell has dropped to about 0.61 of its height.
            // PRIOR_FLOOR is added everywhere, so distant tempos can still win with a strong
            // score.
            const double z = (lag - prior_lag) / width;
            b.weights[i] = PRIOR_FLOOR + PRIOR_HEIGHT * std::exp(-0.5 * z * z);
            b.bpms[i] = lag_to_bpm(lag, fr);
        }
        b.weights_prior_lag = prior_lag;
        b.weights_range = range;
    }
    std::size_t p = 0;
    double best = -HUGE_VAL;
    for (std::size_t i = 0; i < count; ++i) {
        const double weighted = scores[i] * b.weights[i];
        // On a tie the earlier index stays, which is the shorter lag and faster tempo.
        if (weighted > best) {
            best = weighted;
            p = i;
        }
        // Lag bounds are rounded to whole frames, so the end lags can lie slightly outside the BPM
        // range.
        bpms[i] = limit(b.bpms[i], min_bpm_, max_bpm_);
    }

    // Peak and noise are heights above the smallest score (above zero as first designed).
    const double floor = mends_.confidence_floor ? *std::min_element(scores.begin(), scores.end()) : 0.0;
    const double noise = std::max(median(scores, b.scratch) - floor, SCORE_FLOOR);
    // The prior helped to choose p, but the height is read from the unweighted score. With a
    // minimum of 0.1, a median of 0.3 and a peak of 0.9, the floor raises the peak-to-noise ratio
    // from 3 to 4.
    const double peak = scores[p] - floor;
    const double confidence = limit(peak / (CONF_SCALE * noise), 0.0, 1.0);
    if (cb_.on_confidence) cb_.on_confidence(confidence);
    if (cb_.on_debug_acf_curve) cb_.on_debug_acf_curve(scores, bpms);

    const bool rejected = peak < ACCEPT_RATIO * noise || acf_peak <= ENERGY_FLOOR;
    // Holding needs an existing estimate; a first reading with low confidence may still go
    // through.
    const bool held = kalman_.x.has_value() && confidence < CONF_HOLD;
    // The first tempo's deadline also takes a reading below the acceptance ratio, when the sound has
    // energy; it seeds the filter when no update has yet.
    const bool due = rejected && !kalman_.x && mends_.tempo_filter && mends_.first_tempo_choice &&
                     mends_.first_tempo_by_deadline && acf_peak > ENERGY_FLOOR && _first_tempo_deadline();
    if (mends_.tempo_filter && (!rejected || (due && !filter_.tempo())))
        filter_.observe(scores, range.lo, fr, status_.prior_bpm.load());
    // A held update leaves the estimate, but the pulse check still sees its trains: a clear lead
    // over a beat that the autocorrelation reads at a dotted relative needs its run of updates.
    if (held && !rejected && mends_.tempo_filter && mends_.pulse_check && mends_.pulse_check_held)
        if (const std::optional<double> state = filter_.tempo()) _metrical_target(*state);
    if ((rejected && !due) || held) {
        if (cb_.on_debug_acf) cb_.on_debug_acf(confidence, octave_.current_correction());
        high_conf_frames_ = 0;
        ++no_beat_count_;
        return;
    }
    if (mends_.tempo_filter) {
        _filter_reading(scores, range, confidence);
        return;
    }

    const double frac_lag = parabolic_peak(scores, p, range.lo);
    const double bpm_base = limit(lag_to_bpm(frac_lag, fr), min_bpm_, max_bpm_);
    OctaveReading reading;
    reading.peak_index = p;
    reading.scores = scores;
    reading.lo = range.lo;
    reading.n = n;
    reading.fr = fr;
    reading.div2_gate = status_.div2_gate.load(std::memory_order_relaxed);
    reading.mul2_gate = status_.mul2_gate.load(std::memory_order_relaxed);
    const double factor_before = octave_.committed_factor();
    octave_.select(reading);
    if (mends_.octave_rescale && octave_.committed_factor() != factor_before && kalman_.x) {
        // The estimate and the history jump to the newly committed octave at once.
        const double ratio = octave_.committed_factor() / factor_before;
        *kalman_.x = limit(*kalman_.x * ratio, min_bpm_, max_bpm_);
        for (std::size_t i = 0; i < history_.size(); ++i)
            history_.set(i, limit(history_[i] * ratio, min_bpm_, max_bpm_));
    }
    const std::string& label = octave_.applied_label();
    // The octave factor comes before the refinement, because the refinement searches just a narrow
    // band around the tempo it is given.
    double bpm_raw = limit(bpm_base * octave_.applied_factor(), min_bpm_, max_bpm_);
    bpm_raw = refiner_.refine(bpm_raw, acf_->spectrum(), acf_->n_fft(), fr, min_bpm_, max_bpm_);

    double bpm = bpm_raw;
    // The stuck check sees the raw reading, before the inertia step can replace it with the median
    // and hide a lasting disagreement.
    const bool recovery = adapt_.stuck_check(bpm_raw, !label.empty(), kalman_.x, confidence);
    if (recovery) _stuck_recovery(bpm_raw);
    if (!recovery && label.empty() && history_.size() >= INERTIA_VALUES) {
        std::array<double, INERTIA_VALUES> newest{};
        std::array<double, INERTIA_VALUES> work{};
        for (std::size_t i = 0; i < INERTIA_VALUES; ++i) newest[i] = history_[history_.size() - INERTIA_VALUES + i];
        const double med = median(newest, work);
        // An outlier enters the history as the median itself, so repeated outliers do not shift
        // that median.
        if (std::abs(bpm / med - 1.0) > INERTIA_LIMIT) bpm = med;
    }

    history_.push(bpm);
    // The refill follows the push because it overwrites existing entries and adds none.
    if (recovery && mends_.inertia_refill) _fill_newest_history(bpm);
    _kalman_update(bpm, false, confidence);
    no_beat_count_ = 0;
    if (cb_.on_debug_acf) cb_.on_debug_acf(confidence, label);
    _adaptive_prior(confidence);
    _precision_mode(confidence);
}

void TempoTracker::_stuck_recovery(double bpm_raw) {
    // The adaptation has cleared its candidate and started the cooldown.
    kalman_.set(bpm_raw, kalman_consts::INITIAL_P);
    octave_.reset();
    _reset_precision_state();
}

// The caller must make sure that kalman_.x holds a value, since it is dereferenced below. The
// cooldown is consumed one step per call, and just on the route without the tempo filter.
void TempoTracker::_fast_adapt_check(double fr) {
    if (!mends_.tempo_filter && adapt_.consume_cooldown()) return;
    TempoBuffers& b = *buf_;
    const std::size_t n_s = b.sizes.n_s;
    // The variance has to be measured between unroll and compute(), which overwrites the same
    // memory.
    if (population_variance(b.acf_short.unroll(_ring_short(), odf_ptr_)) < SILENCE_VARIANCE) return;
    if (b.acf_short.compute() <= ENERGY_FLOOR) return;
    const LagRange range = candidate_lag_range(fr, n_s, min_bpm_, max_bpm_, status_.tap_prior_active.load(),
                                               tap_guide_frac_, status_.prior_bpm.load());
    if (range.empty()) return;
    // The short window has its own score buffer, so the scores of the long window survive this
    // check.
    const std::span<double> scores(b.short_scores.data(), range.count());
    harmonic_scores(b.acf_short.acf(), range.lo, range.hi, scores);
    if (mends_.tempo_filter) {
        _filter_change_check(scores, range, fr);
        return;
    }
    const FastAdaptResult r =
        adapt_.evaluate_scores(scores, range.lo, fr, min_bpm_, max_bpm_, *kalman_.x, octave_.active(), b.scratch,
                               octave_.three_quarter_on() ? 4.0 / 3.0 : 1.0);
    if (r.outcome == FastAdaptOutcome::Commit) _fast_adapt_commit(r.bpm_fast);
}

void TempoTracker::_fast_adapt_commit(double bpm_fast) {
    // The adaptation has cleared its candidate and the stuck count.
    history_.push(bpm_fast);
    if (mends_.inertia_refill) _fill_newest_history(bpm_fast);
    _kalman_update(bpm_fast, true);
    high_conf_frames_ = 0;
    // The octave correction and the beat grid were built on the old tempo and would distort the
    // new one.
    octave_.reset();
    no_beat_count_ = 0;
    _reset_precision_state();
    if (cb_.on_tempo_change) cb_.on_tempo_change();
}

void TempoTracker::_fill_newest_history(double bpm) {
    // The inertia median then votes for the new tempo instead of pulling it back.
    const std::size_t size = history_.size();
    // Taking the smaller of the two sizes keeps the start from wrapping below zero when the
    // history is still short.
    for (std::size_t i = size - std::min(size, INERTIA_VALUES); i < size; ++i) history_.set(i, bpm);
}

void TempoTracker::_emit_beat_phase(std::span<const std::complex<double>> X, std::size_t n, std::size_t n_fft,
                                    double fr, double final_bpm) {
    // Without a listener the clock is not even read.
    if (!cb_.on_beat_phase) return;
    BeatPhaseInput in;
    in.X = X;
    in.n = n;
    in.n_fft = n_fft;
    in.fr = fr;
    in.bpm = final_bpm;
    in.now_s = clock_();
    // The newest ODF value describes the centre of its analysis window, half a window before the
    // block's end, and the flux compares it with the frame one hop earlier.
    phase_options_.analysis_delay_s =
        (0.5 * static_cast<double>(onset_consts::N_FFT) + 0.5 * static_cast<double>(hop_)) / (fr * hop_);
    // The conditioning's low-pass puts each pulse that much later again.
    if (conditioned_) phase_options_.analysis_delay_s += TempoOdf::delay_s();
    // fr * hop_ is the sample rate, so at 44100 Hz with a hop of 512 the delay passed on is (1024
    // + 256) / 44100, about 0.029 s, before any conditioning delay. It is assigned afresh on each
    // call, so that addition does not pile up. When no beat can be predicted, the callback stays
    // silent.
    if (const std::optional<double> beat = predict_next_beat(in, phase_options_)) cb_.on_beat_phase(*beat);
}

// --- Clock ratio ---

void TempoTracker::measure_adc_clock(unsigned long frames, double adc_time, double nominal_rate) {
    clock_drift_.update_adc(frames, adc_time, nominal_rate);
}

void TempoTracker::measure_loopback_clock(unsigned long frames, double nominal_rate) {
    // No capture time comes with these frames, so they are stamped on arrival with a monotonic
    // clock, which does not jump when the wall clock is set.
    clock_drift_.update_loopback(frames, nominal_rate, ClockDrift::monotonic_now_s());
}

}  // namespace ritmora::engine
