// The tracker's tempo choice through the tempo-state filter: the reading next to the filter's
// state, the jump when the state moves, the first tempo once successive updates agree, and the
// change detector on the short window.
#include <algorithm>
#include <array>
#include <cmath>

#include "engine/tempo.h"

namespace ritmora::engine {

using namespace tempo_consts;

namespace {
double limit(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }
}  // namespace

void TempoTracker::_filter_reading(std::span<const double> scores, const LagRange& range, double confidence) {
    const std::optional<double> filtered = filter_.tempo();
    if (!filtered) return;
    TempoBuffers& b = *buf_;
    const double fr = b.sizes.fr;
    const MetricalCheck kept = metrical_;  // as it was before this update's trains
    std::optional<double> state = mends_.pulse_check ? _metrical_target(*filtered) : *filtered;
    if (!kalman_.x) {
        if (!_first_tempo_due(*state)) return;
        if (mends_.first_tempo_choice) state = _first_tempo(*state);
        if (!state) return;
    }
    // The precise reading: the score peak next to the state's lag, refined on the spectrum.
    const double lag = bpm_to_lag(*state, fr);
    const long lo = std::max(range.lo, static_cast<long>(std::floor(lag * (1.0 - FILTER_PEAK_SPAN))));
    const long hi = std::min(range.hi, static_cast<long>(std::ceil(lag * (1.0 + FILTER_PEAK_SPAN))));
    double bpm = *state;
    if (lo <= hi) {
        std::size_t p = static_cast<std::size_t>(lo - range.lo);
        for (long l = lo; l <= hi; ++l)
            if (scores[static_cast<std::size_t>(l - range.lo)] > scores[p]) p = static_cast<std::size_t>(l - range.lo);
        const long pl = range.lo + static_cast<long>(p);
        if (pl > lo && pl < hi) {
            const double from_peak = lag_to_bpm(parabolic_peak(scores, p, range.lo), fr);
            if (std::abs(from_peak / *state - 1.0) <= FILTER_PEAK_SPAN) bpm = from_peak;
        }
    }
    bpm = limit(bpm, min_bpm_, max_bpm_);
    bpm = refiner_.refine(bpm, acf_->spectrum(), acf_->n_fft(), fr, min_bpm_, max_bpm_);
    // The first tempo reads the whole sound heard so far, which the window scored may not cover.
    if (!kalman_.x && mends_.first_tempo_choice && mends_.first_tempo_refined)
        bpm = limit(b.first_choice.refine(bpm, min_bpm_, max_bpm_), min_bpm_, max_bpm_);
    const bool jump = kalman_.x && std::abs(bpm / *kalman_.x - 1.0) > FILTER_JUMP;
    // An octave jump is the filter's belief flipping between a tempo and its double: it must last.
    const bool octave = jump && mends_.octave_jump_hold &&
                        (std::abs(bpm / (2.0 * *kalman_.x) - 1.0) <= FILTER_JUMP ||
                         std::abs(2.0 * bpm / *kalman_.x - 1.0) <= FILTER_JUMP);
    if (jump && !octave && _rival_jump_held(*filtered, *state)) {
        // The output stays: so does the pulse check, whose rebase keeps the output it knows.
        if (mends_.pulse_hold_kept) metrical_ = kept;
        high_conf_frames_ = 0;
        no_beat_count_ = 0;  // the beat is heard, only its tempo waits
        early_jump_run_ = 0;
        if (cb_.on_debug_acf) cb_.on_debug_acf(confidence, "");
        return;
    }
    if (jump && _early_jump_held(bpm, octave)) {
        high_conf_frames_ = 0;
        // The beat is heard, only its octave waits: such a hold never ends in "no tempo".
        if (octave)
            no_beat_count_ = 0;
        else
            ++no_beat_count_;
        if (cb_.on_debug_acf) cb_.on_debug_acf(confidence, "");
        return;
    }
    if (!jump) early_jump_run_ = 0;
    if (!kalman_.x || jump) {
        _jump_to(bpm);
    } else {
        history_.push(bpm);
        _kalman_update(bpm, false, confidence);
    }
    no_beat_count_ = 0;
    if (cb_.on_debug_acf) cb_.on_debug_acf(confidence, "");
    _adaptive_prior(confidence);
    _precision_mode(confidence);
}

bool TempoTracker::_first_tempo_due(double state) {
    // The first tempo waits until successive updates agree on the state.
    if (first_agree_ == 0 || std::abs(state / first_candidate_ - 1.0) > FIRST_AGREE_TOL) {
        first_candidate_ = state;
        first_agree_ = 1;
    } else {
        ++first_agree_;
    }
    const bool agreed = first_agree_ >= FIRST_AGREE;
    if (!mends_.first_tempo_rival) return agreed;
    // A wrong first tempo reaches the lights: within the first seconds of sound it also waits while
    // another tempo (often a metrical relative) is nearly as likely, and the last update before
    // FIRST_BY_S sends a tempo that stands clear enough even without agreement.
    const double heard_s = static_cast<double>(_heard_frames()) / buf_->sizes.fr;
    if (heard_s >= FIRST_BY_S) return agreed;
    const double rival = filter_.rival_share();
    const bool last_chance = _first_tempo_deadline();
    // With the metrical choice, the last update before FIRST_BY_S sends the tempo in any case; with
    // the deadline, no earlier update does: the choice then has the most sound.
    if (last_chance && mends_.first_tempo_choice) return true;
    if (mends_.first_tempo_choice && mends_.first_tempo_by_deadline) return false;
    return (agreed && rival <= FIRST_RIVAL) || (last_chance && rival <= FIRST_RIVAL_LAST);
}

bool TempoTracker::_first_tempo_deadline() const {
    const TempoBuffers& b = *buf_;
    const double heard_s = static_cast<double>(_heard_frames()) / b.sizes.fr;
    const double update_s = static_cast<double>(b.sizes.update_every) / b.sizes.fr;
    return heard_s < FIRST_BY_S && heard_s + update_s > FIRST_BY_S;
}

std::uint64_t TempoTracker::_heard_frames() const { return odf_ptr_ - std::min(heard_from_, odf_ptr_); }

std::optional<double> TempoTracker::_first_tempo(double state) {
    // The whole sound heard so far chooses among the state's metrical relatives. A choice outside
    // the state's octaves that leads clearly waits for the last update before FIRST_BY_S, which
    // chooses again on more sound; when it goes out it re-seeds the filter there.
    TempoBuffers& b = *buf_;
    const auto heard = static_cast<std::size_t>(_heard_frames());
    const bool belief = mends_.first_tempo_belief;
    const std::span<const double> high =
        mends_.first_tempo_high_bands ? std::span<const double>(b.ring_high) : std::span<const double>();
    const bool wide = mends_.first_tempo_wide_peaks && max_bpm_ > first_tempo_consts::WIDE_RANGE * min_bpm_;
    const double chosen = b.first_choice.choose(
        _ring(), odf_ptr_, heard, min_bpm_, max_bpm_, status_.prior_bpm.load(), state, belief ? &filter_ : nullptr,
        high, wide ? first_tempo_consts::WIDE_PEAKS : first_tempo_consts::PEAKS, mends_.first_tempo_octave);
    const double min_lead = wide     ? first_tempo_consts::WIDE_MIN_LEAD
                            : belief ? first_tempo_consts::BELIEF_MIN_LEAD
                                     : first_tempo_consts::MIN_LEAD;
    if (!(chosen > 0.0) || FirstTempoChoice::same_family(chosen, state) || b.first_choice.lead_over(state) < min_lead)
        return state;
    if (static_cast<double>(heard) / b.sizes.fr < FIRST_BY_S && !_first_tempo_deadline()) return std::nullopt;
    filter_.seed(chosen);
    metrical_.reset();
    fresh_change_ = false;
    if (mends_.first_tempo_kept && mends_.pulse_check) kept_bpm_ = chosen;
    return chosen;
}

double TempoTracker::_kept_first_factor(double state) {
    using pulse_check_consts::FACTORS;
    if (!(kept_bpm_ > 0.0)) return metrical_.factor();
    // The first tempo was chosen against the filter on the whole sound. While the window is too
    // short for the pulse check, a move of the filter to its x4/3 or x3/4 waits as long as the
    // first tempo's pulse train fits the onsets clearly better than the filter's.
    const double ratio = kept_bpm_ / state;
    if (std::abs(ratio - 1.0) <= pulse_check_consts::REBASE_TOL) {
        if (metrical_.factor() != 1.0) metrical_.reset();
        return 1.0;
    }
    for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
        if (std::abs(FACTORS[i] / ratio - 1.0) > pulse_check_consts::REBASE_TOL) continue;
        const TempoBuffers& b = *buf_;
        const std::size_t n = acf_->m();
        const double mean = newest_mean(_ring(), odf_ptr_, n);
        const double spread = newest_spread(_ring(), odf_ptr_, n, mean);
        auto contrast = [&](double t) {
            const double period = 60.0 * b.sizes.fr / t;
            return std::max(pulse_train_contrast(_ring(), odf_ptr_, n, period, mean) -
                                pulse_check_consts::CHANCE_SHARE * chance_contrast(spread, period, n),
                            0.0);
        };
        if (!(contrast(kept_bpm_) > contrast(state))) break;
        if (metrical_.factor() != FACTORS[i]) metrical_.start(i, state);
        return FACTORS[i];
    }
    kept_bpm_ = 0.0;
    metrical_.reset();
    return 1.0;
}

double TempoTracker::_metrical_target(double state) {
    using pulse_check_consts::FACTORS;
    const TempoBuffers& b = *buf_;
    if (static_cast<double>(acf_->m()) < b.sizes.fr * pulse_check_consts::MIN_WINDOW_S) {
        // After a fresh change the output keeps its tempo while the filter moves to a relative.
        if (fresh_change_) metrical_.follow(state);
        return state * _kept_first_factor(state);
    }
    kept_bpm_ = 0.0;
    // x2/3 is tried while the window holds the new music of a detected change, and kept up while
    // it is the factor in force.
    const bool two_thirds =
        mends_.pulse_two_thirds && (change_from_ > 0 || metrical_.factor() == FACTORS[FACTORS.size() - 1]);
    metrical_.allow_two_thirds(two_thirds);
    metrical_.allow_octave_moves(!mends_.change_metre);
    const auto contrast = _pulse_contrasts(state, acf_->m(), two_thirds, mends_.pulse_chance_level);
    return state * metrical_.offer(state, contrast);
}

std::array<double, pulse_check_consts::FACTORS.size()> TempoTracker::_pulse_contrasts(double bpm, std::size_t n,
                                                                                      bool two_thirds,
                                                                                      bool chance) const {
    // Each factor's train over the newest n values (0 outside the range, and for x2/3 unless tried).
    using pulse_check_consts::FACTORS;
    const TempoBuffers& b = *buf_;
    std::array<double, FACTORS.size()> contrast{};
    const double mean = newest_mean(_ring(), odf_ptr_, n);
    const double spread = chance ? newest_spread(_ring(), odf_ptr_, n, mean) : 0.0;
    for (std::size_t i = 0; i < FACTORS.size(); ++i) {
        if (i + 1 == FACTORS.size() && !two_thirds) continue;
        const double t = bpm * FACTORS[i];
        if (t < min_bpm_ || t > max_bpm_) continue;
        const double period = 60.0 * b.sizes.fr / t;
        contrast[i] = pulse_train_contrast(_ring(), odf_ptr_, n, period, mean);
        // Without it a slower train wins on chance alone: it is tried at more phases.
        if (chance)
            contrast[i] =
                std::max(contrast[i] - pulse_check_consts::CHANCE_SHARE * chance_contrast(spread, period, n), 0.0);
    }
    return contrast;
}

bool TempoTracker::_early_jump_held(double bpm, bool octave) {
    // While the long ring fills, the scored window grows every few updates and a jump must come
    // back at successive updates before the estimate follows it; a jump by an octave must last
    // OCTAVE_JUMP_SECS at any time.
    if (!octave && (!mends_.early_jump_hold || acf_ == &buf_->acf_long)) {
        early_jump_run_ = 0;
        return false;
    }
    if (early_jump_run_ > 0 && std::abs(bpm / early_jump_bpm_ - 1.0) <= FILTER_JUMP) {
        ++early_jump_run_;
    } else {
        early_jump_bpm_ = bpm;
        early_jump_run_ = 1;
    }
    const double update_s = static_cast<double>(buf_->sizes.update_every) / buf_->sizes.fr;
    const int needed = octave ? std::max(EARLY_JUMP_UPDATES, static_cast<int>(std::ceil(OCTAVE_JUMP_SECS / update_s)))
                              : EARLY_JUMP_UPDATES;
    if (early_jump_run_ < needed) return true;
    early_jump_run_ = 0;
    return false;
}

bool TempoTracker::_rival_jump_held(double filtered, double state) {
    // A belief split between two peaks moves its most probable state to and fro: the estimate
    // follows only once the new tempo is clearly the more likely, while the estimate (as a tempo of
    // the filter, before the pulse check's factor) keeps less than JUMP_RIVAL_SHARE of its belief.
    if (!mends_.jump_rival_hold || !kalman_.x) return false;
    return filter_.share_near(*kalman_.x * (filtered / state), JUMP_RIVAL_TOL) >= JUMP_RIVAL_SHARE;
}

void TempoTracker::_jump_to(double bpm) {
    // The estimate moves at once: no sweep through the tempi in between.
    history_.push(bpm);
    _fill_newest_history(bpm);
    kalman_.set(bpm, kalman_consts::KALMAN_R);
    high_conf_frames_ = 0;
    _reset_precision_state();
}

std::optional<double> TempoTracker::_long_support(double bpm) {
    TempoBuffers& b = *buf_;
    if (long_range_.empty()) return std::nullopt;
    const WindowScores w{std::span<const double>(b.scores).first(long_range_.count()), long_range_.lo};
    return state_support(w, b.sizes.fr, bpm, b.scratch);
}

bool TempoTracker::_long_window_holds(double state) { return _long_support(state).value_or(1.0) >= CHANGE_HELD; }

void TempoTracker::_filter_change_check(std::span<const double> scores, const LagRange& range, double fr) {
    const std::optional<double> state = filter_.tempo();
    if (!state) return;
    std::size_t p = 0;
    for (std::size_t i = 1; i < scores.size(); ++i)
        if (scores[i] > scores[p]) p = i;
    const double short_bpm = limit(lag_to_bpm(parabolic_peak(scores, p, range.lo), fr), min_bpm_, max_bpm_);
    const double lag = bpm_to_lag(*state, fr) - static_cast<double>(range.lo);
    double at_state = 0.0;
    if (lag >= 0.0 && lag <= static_cast<double>(scores.size() - 1)) {
        const std::size_t a = static_cast<std::size_t>(lag);
        const std::size_t c = std::min(a + 1, scores.size() - 1);
        at_state = scores[a] + (scores[c] - scores[a]) * (lag - static_cast<double>(a));
    }
    double bpm = short_bpm;
    bool fresh = false;                     // a change chosen afresh at a cut
    std::size_t fresh_factor = 0;           // the pulse check's factor it starts from
    std::uint64_t heard = buf_->sizes.n_s;  // the newest frames that hold the new music
    // Where the filter's tempo still scores well, the short window hears the same music another
    // way (a ballad's 5:2): no change.
    bool speaks = !mends_.change_support || state_support({scores, range.lo}, fr, *state, buf_->scratch) <=
                                                change_detector_consts::SHORT_MAX_SUPPORT;
    // A tempo the long window already holds was there before: the short window hears a part of the
    // same music, not new music.
    if (speaks && mends_.change_short_unheard) speaks = _long_support(short_bpm).value_or(0.0) < CHANGE_UNHEARD;
    if (speaks && mends_.change_clear_pulse) speaks = _clear_pulse(short_bpm);
    // A reading a few percent off the filter's tempo is the same beat read a little off; the
    // filter's drift follows a step that small, as the quick windows leave it to.
    if (speaks && mends_.change_short_apart)
        speaks = std::abs(short_bpm / *state - 1.0) > change_detector_consts::UNRELATED_TOL;
    // A change is new music against the old: the long window, mostly the old music, still holds the
    // filter's tempo. Where it does not, the short windows only read the same music another way.
    if (mends_.change_long_held && !_long_window_holds(*state)) {
        filter_.offer_short(0.0, 0.0, 0.0);
        quick_.reset();
        return;
    }
    if (filter_.offer_short(speaks ? short_bpm : 0.0, scores[p], at_state)) {
        quick_.reset();
    } else {
        if (!mends_.quick_change) return;
        const std::optional<double> found = _quick_change(*state, short_bpm);
        if (!found) return;
        if (mends_.change_clear_pulse && !_clear_pulse(*found)) {
            quick_.reset();
            return;
        }
        bpm = *found;
        heard = buf_->acf_quick.front()->m();
        // A reading at a relative of the old tempo (after a cut) counts where the old music held it
        // too: the windows still hear the old tempo's family, and the new tempo is chosen afresh.
        // One the old music did not hold is the new music's own, at a relative: the same family.
        fresh = mends_.change_cut_fresh && metrically_related(bpm, *state, change_detector_consts::UNRELATED_TOL);
        if (fresh && _long_support(bpm).value_or(0.0) < CHANGE_UNHEARD) {
            quick_.reset();
            return;
        }
        if (fresh) bpm = _fresh_tempo(bpm, *state);
        fresh_factor = fresh && mends_.pulse_check ? _fresh_factor(bpm) : 0;
        filter_.seed(bpm / pulse_check_consts::FACTORS[fresh_factor]);
    }
    metrical_.reset();
    kept_bpm_ = 0.0;
    fresh_change_ = fresh;
    if (mends_.change_window) change_from_ = odf_ptr_ - std::min<std::uint64_t>(odf_ptr_, heard);
    if (fresh && mends_.pulse_check) {
        metrical_.allow_two_thirds(mends_.pulse_two_thirds);
        metrical_.start(fresh_factor, bpm / pulse_check_consts::FACTORS[fresh_factor]);
    } else if (mends_.change_metre && mends_.pulse_check) {
        bpm *= _change_metre(bpm);
    }
    _jump_to(bpm);
    no_beat_count_ = 0;
    if (cb_.on_tempo_change) cb_.on_tempo_change();
    // The new tempo goes out with this update; the beat phase waits for a window of the new music.
    if (mends_.quick_change) _emit_tempo(false);
}

}  // namespace ritmora::engine
