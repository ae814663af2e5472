/*
 * Two detectors of a tempo that the running estimate has missed, each turning repeated evidence
 * into one signal for the caller. evaluate_scores reduces a score list to a peak tempo, which
 * evaluate_reading compares with the estimate and counts towards a candidate; stuck_check counts
 * far-off readings in a row. They share state: a commit clears the stuck count, while a recovery
 * drops the candidate and starts the cooldown that consume_cooldown counts down.
 */
#include "engine/adaptation.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "engine/dsp.h"
#include "engine/floors.h"
#include "engine/octave.h"
#include "engine/tempo_preset.h"

namespace ritmora::engine {

TempoAdaptation::TempoAdaptation(std::size_t max_lags, AdaptationOptions options)
    : options_(options), scratch_(max_lags) {}

void TempoAdaptation::reserve(std::size_t max_lags) {
    if (scratch_.size() < max_lags) scratch_.resize(max_lags);
}

bool TempoAdaptation::consume_cooldown() {
    if (fast_adapt_cooldown_ <= 0) return false;
    --fast_adapt_cooldown_;
    return true;
}

bool TempoAdaptation::is_harmonic(double ratio) const {
    for (double r : options_.harm)
        if (std::abs(ratio - r) < options_.harm_tol) return true;
    return false;
}

FastAdaptResult TempoAdaptation::evaluate_scores(std::span<const double> scores, long lo, double fr, double min_bpm,
                                                 double max_bpm, double kalman_x, int hyp_active,
                                                 std::span<double> work, double reference_scale) {
    // Weak or empty lists age the last agreement too; the cap keeps the counter from overflowing.
    if (runs_since_agree_ < NEVER_AGREED) ++runs_since_agree_;
    if (scores.empty()) return {};
    if (work.size() < scores.size()) {
        if (scores.size() > scratch_.size()) {
            assert(!"score list longer than the capacity given at construction");
            scratch_.resize(scores.size());  // recover in release builds
        }
        work = scratch_;
    }
    const double noise = std::max(median(scores, work), SCORE_FLOOR);

    // First index of the largest score.
    const std::size_t p = static_cast<std::size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    if (scores[p] < options_.conf * noise) return {};

    const double lag = parabolic_peak(scores, p, lo);
    const double bpm_fast = std::clamp(lag_to_bpm(lag, fr), min_bpm, max_bpm);
    return evaluate_reading(bpm_fast, kalman_x, hyp_active, reference_scale);
}

FastAdaptResult TempoAdaptation::evaluate_reading(double bpm_fast, double kalman_x, int hyp_active,
                                                  double reference_scale) {
    FastAdaptResult res;
    res.bpm_fast = bpm_fast;

    const double ref = kalman_x * OctaveSelector::reference_factor(hyp_active) * reference_scale;
    if (std::abs(bpm_fast / ref - 1.0) <= options_.jump) {
        fast_adapt_count_ = 0;
        fast_adapt_cand_ = 0.0;
        runs_since_agree_ = 0;
        res.outcome = FastAdaptOutcome::Agrees;
        return res;
    }
    // Written as a negated comparison so that a NaN reading also ends here, with the candidate
    // untouched.
    if (!(std::abs(bpm_fast / kalman_x - 1.0) > options_.jump)) {
        res.outcome = FastAdaptOutcome::NearEstimate;
        return res;
    }

    // With the defaults and an estimate of 120, a reading of 180 (ratio 1.5) needs 6
    // confirmations, one of 134 (about 1.12) only 2.
    res.harmonic = is_harmonic(bpm_fast / kalman_x);
    res.required = res.harmonic ? options_.harm_frames : options_.min_frames;
    // The candidate stays at its first reading, so slow drift cannot drag it along: from 100, 104
    // confirms, 106 starts over.
    if (fast_adapt_cand_ > 0.0 && std::abs(bpm_fast / fast_adapt_cand_ - 1.0) < options_.candidate_match) {
        ++fast_adapt_count_;
    } else {
        fast_adapt_count_ = 1;
        fast_adapt_cand_ = bpm_fast;
    }
    if (fast_adapt_count_ < res.required ||
        (options_.commit_needs_agreement && runs_since_agree_ > options_.agree_memory)) {
        res.outcome = FastAdaptOutcome::Counting;
        return res;
    }
    fast_adapt_count_ = 0;
    fast_adapt_cand_ = 0.0;
    stuck_count_ = 0;
    res.outcome = FastAdaptOutcome::Commit;
    return res;
}

bool TempoAdaptation::stuck_check(double bpm_raw, bool has_label, std::optional<double> kalman_x, double confidence) {
    if (!has_label && kalman_x && confidence >= options_.stuck_conf &&
        std::abs(bpm_raw / *kalman_x - 1.0) > options_.stuck_thresh) {
        // Any reading that fails the test above clears the streak, so by default only the eighth
        // in a row returns true.
        if (++stuck_count_ < options_.stuck_frames) return false;
        stuck_count_ = 0;
        fast_adapt_cooldown_ = options_.cooldown;
        fast_adapt_count_ = 0;
        fast_adapt_cand_ = 0.0;
        return true;
    }
    stuck_count_ = 0;
    return false;
}

void TempoAdaptation::reset() {
    // Zero would mean an agreement just now; this value blocks commits under
    // commit_needs_agreement until a reading agrees.
    runs_since_agree_ = NEVER_AGREED;
    fast_adapt_count_ = 0;
    fast_adapt_cand_ = 0.0;
    fast_adapt_cooldown_ = 0;
    stuck_count_ = 0;
}

}  // namespace ritmora::engine
