/*
 * Chooses a tempo from the newest onset strength by scoring candidate tempi and then the families
 * they form. choose() autocorrelates the windowed values, sums the harmonics of each lag, takes
 * the strongest peaks and their relatives as candidates, and adds to each one's score the votes of
 * pulse trains, the filter's belief and the prior. It leaves its candidates, family values and
 * autocorrelation in members, which lead_over() and refine() read, so both speak of the latest
 * choose() and must follow it. A call that finds nothing returns 0 and leaves no candidates.
 */
#include "engine/first_tempo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/dsp.h"
#include "engine/pulse_check.h"
#include "engine/tempo_preset.h"

namespace ritmora::engine {

using namespace first_tempo_consts;

// The working arrays get their full length here and are not resized later; choose() limits its
// window to cap_ so that every index stays inside them.
FirstTempoChoice::FirstTempoChoice(double fr)
    : fr_(fr),
      cap_(static_cast<std::size_t>(std::max(2.0, std::floor(fr * MAX_SECS)))),
      seq_(cap_, 0.0),
      acf_(cap_, 0.0),
      scores_(cap_, 0.0),
      scratch_(cap_, 0.0) {}

// Says how a stands to b: 0 for the same tempo, 1 for its double, 2 for its half, 3 for none of
// these. So 120 against 60 gives 1, and 60 against 120 gives 2.
std::size_t FirstTempoChoice::octave_of(double a, double b) {
    // Written as negations so that a NaN also counts as unrelated.
    if (!(a > 0.0) || !(b > 0.0)) return 3;
    constexpr std::array<double, 3> ratios = {1.0, 2.0, 0.5};
    for (std::size_t o = 0; o < ratios.size(); ++o)
        if (std::abs(a / (b * ratios[o]) - 1.0) < FAMILY_TOL) return o;
    return 3;
}

// Reaches one octave either way, so it does not chain: 60 and 120 are family, 120 and 240 too, but
// 60 and 240 are not.
bool FirstTempoChoice::same_family(double a, double b) { return octave_of(a, b) < 3; }

// Linear interpolation between whole lags, where scores_[0] belongs to lag lo. The caller keeps
// lag within the scored range; at its last lag the upper neighbour may be an old value, but its
// weight is then 0.
double FirstTempoChoice::_score_at(double lag, long lo) const {
    const double x = lag - static_cast<double>(lo);
    const std::size_t count = scores_.size();
    const auto a = static_cast<std::size_t>(x);
    const std::size_t b = std::min(a + 1, count - 1);
    return scores_[a] + (scores_[b] - scores_[a]) * (x - static_cast<double>(a));
}

// ptr counts the values ever written, so the newest sits at (ptr - 1) % size. belief may be null
// and high may be empty; each then simply has no vote. state is one more tempo to try beside the
// peaks.
double FirstTempoChoice::choose(std::span<const double> ring, std::uint64_t ptr, std::size_t filled, double min_bpm,
                                double max_bpm, double prior_bpm, double state, const TempoStateFilter* belief,
                                std::span<const double> high, std::size_t max_peaks, bool octave_tie) {
    const std::size_t size = ring.size();
    count_ = 0;
    scored_ = 0;
    const std::size_t m = std::min({filled, cap_, size});
    // With ptr below m, the unsigned ptr - m would wrap round.
    if (m < 8 || ptr < m || !(prior_bpm > 0.0)) return 0.0;
    // Onset strength that does not vary (to rounding) gives no choice.
    const double mean = newest_mean(ring, ptr, m);
    const double spread = newest_spread(ring, ptr, m, mean);
    if (!(spread > 1e-9 * std::max(std::abs(mean), 1e-3))) return 0.0;
    // The high bands' values count where they vary (to rounding).
    double high_mean = 0.0, high_spread = 0.0;
    // high is read with the same ptr as ring; a spread left at 0 switches its vote off below.
    if (m <= high.size()) {
        high_mean = newest_mean(high, ptr, m);
        high_spread = newest_spread(high, ptr, m, high_mean);
        if (!(high_spread > 1e-9 * std::max(std::abs(high_mean), 1e-3))) high_spread = 0.0;
    }
    // The newest m values, windowed and without their mean; their autocorrelation at every lag.
    for (std::size_t i = 0; i < m; ++i) seq_[i] = ring[static_cast<std::size_t>((ptr - m + i) % size)];
    const double step = 2.0 * std::numbers::pi / static_cast<double>(m - 1);
    double avg = 0.0;
    // Windows and sums in one pass. The mean is taken after windowing, since the window itself
    // would bring a new one back.
    for (std::size_t i = 0; i < m; ++i) avg += seq_[i] *= 0.5 - 0.5 * std::cos(step * static_cast<double>(i));
    avg /= static_cast<double>(m);
    for (std::size_t i = 0; i < m; ++i) seq_[i] -= avg;
    // The sums are not corrected for overlap, so long lags, with fewer products, score lower.
    for (std::size_t lag = 0; lag < m; ++lag) {
        double s = 0.0;
        for (std::size_t i = 0; i + lag < m; ++i) s += seq_[i] * seq_[i + lag];
        acf_[lag] = s;
    }
    if (!(acf_[0] > 1e-10)) return 0.0;
    // Runs downwards so that acf_[0], the divisor, is changed last.
    for (std::size_t lag = m; lag-- > 0;) acf_[lag] /= acf_[0];
    // Set before the checks below, so refine() can use the autocorrelation even if they end the
    // call.
    scored_ = m;

    // The lags of [min_bpm, max_bpm] and their harmonic sums of the autocorrelation.
    const long lo = std::max(1L, static_cast<long>(std::floor(bpm_to_lag(max_bpm, fr_))));
    const long hi = std::min(static_cast<long>(m) - 1, round_half_even(bpm_to_lag(min_bpm, fr_)));
    if (hi - lo < 2) return 0.0;
    const auto count = static_cast<std::size_t>(hi - lo + 1);
    for (std::size_t i = 0; i < count; ++i) {
        const auto lag = static_cast<std::size_t>(lo) + i;
        double s = 0.0;
        // Harmonics past the window are left out: with m = 200, lag 50 gets at most k = 1 to 3.
        for (std::size_t k = 1; k <= HARMONICS && k * lag < m; ++k) s += acf_[k * lag] / static_cast<double>(k);
        scores_[i] = s;
    }
    const std::span<const double> curve(scores_.data(), count);
    const double peak = *std::max_element(curve.begin(), curve.end());
    const double med = median(curve, scratch_);
    if (!(peak - med > 1e-12)) return 0.0;

    // The strongest peaks, each at its fractional lag.
    std::array<double, WIDE_PEAKS> peak_lag{}, peak_score{};
    const std::size_t limit = std::clamp<std::size_t>(max_peaks, 1, WIDE_PEAKS);
    std::size_t peaks = 0;
    for (std::size_t i = 1; i + 1 < count; ++i) {
        // The unequal comparisons take a flat top once, at its first lag.
        if (!(curve[i] > curve[i - 1] && curve[i] >= curve[i + 1])) continue;
        std::size_t at = peaks < limit ? peaks++ : limit;
        if (at == limit) {
            const auto kept = peak_score.begin() + static_cast<std::ptrdiff_t>(limit);
            // With all slots taken, a new peak must beat the weakest one kept.
            at = static_cast<std::size_t>(std::min_element(peak_score.begin(), kept) - peak_score.begin());
            if (!(curve[i] > peak_score[at])) continue;
        }
        peak_score[at] = curve[i];
        peak_lag[at] = parabolic_peak(curve, i, lo);
    }

    // Every relative of those peaks within the range, once, with its value.
    std::size_t n = 0;
    // The extra pass, k == peaks, tries state itself and none of its relatives; this needs 1.0 to
    // stand first in RELATIVES.
    for (std::size_t k = 0; k <= peaks; ++k) {
        for (double r : RELATIVES) {
            if (k == peaks && r != 1.0) break;
            const double t = k == peaks ? state : lag_to_bpm(peak_lag[k], fr_) * r;
            if (t < min_bpm || t > max_bpm) continue;
            if (std::any_of(cand_.begin(), cand_.begin() + static_cast<std::ptrdiff_t>(n),
                            [&](double c) { return std::abs(c / t - 1.0) < 1e-4; }))
                continue;
            // The lag limits were rounded to whole lags, so a tempo within the range can still
            // fall outside them, where _score_at() must not read.
            const double lag = bpm_to_lag(t, fr_);
            if (lag < static_cast<double>(lo) || lag > static_cast<double>(hi)) continue;
            // Scaled so that the median lag gives 0 and the highest whole lag gives SCORE_WEIGHT.
            double v = SCORE_WEIGHT * (_score_at(lag, lo) - med) / (peak - med);
            // Half the lag is a train at twice the tempo, which tests for onsets midway between
            // the beats.
            const double half = 0.5 * lag;
            if (half >= 1.0 && half < static_cast<double>(m) - 1.0) {
                const double c =
                    pulse_train_contrast(ring, ptr, m, half, mean) - CHANCE_SHARE * chance_contrast(spread, half, m);
                v += (belief ? BELIEF_SUB_WEIGHT : SUB_WEIGHT) * c / spread;
                if (high_spread > 0.0)
                    v += HIGH_SUB_WEIGHT *
                         (pulse_train_contrast(high, ptr, m, half, high_mean) -
                          CHANCE_SHARE * chance_contrast(high_spread, half, m)) /
                         high_spread;
            }
            // The floor keeps the logarithm finite where the belief holds nothing.
            if (belief) v += BELIEF_WEIGHT * std::log(std::max(belief->share_near(t, BELIEF_TOL), BELIEF_FLOOR));
            // The penalty grows with the square of the distance in octaves, so double and half the
            // prior cost the same.
            const double z = std::log2(t / prior_bpm) / PRIOR_OCTAVES;
            v -= PRIOR_WEIGHT * 0.5 * z * z;
            cand_[n] = t;
            value_[n] = v;
            ++n;
        }
    }

    // The family (the tempo, its double and its half) whose readings are the most likely.
    double best = -HUGE_VAL, chosen = 0.0;
    // Each candidate in turn is the centre of its family. Of 60, 120 and 240, only 120 reaches
    // both others, so it can gather the most support.
    for (std::size_t i = 0; i < n; ++i) {
        double top = -HUGE_VAL;
        for (std::size_t j = 0; j < n; ++j)
            if (same_family(cand_[j], cand_[i])) top = std::max(top, value_[j]);
        // Each octave of the family counts once, at its best reading: near relatives of several
        // peaks do not add up.
        std::array<double, 3> octave{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t o = octave_of(cand_[j], cand_[i]);
            if (o < octave.size()) octave[o] = std::max(octave[o], value_[j]);
        }
        double mass = 0.0;
        for (double v : octave)
            if (v > -HUGE_VAL) mass += std::exp(v - top);
        // Taking top out before the exponentials keeps them at 1 or less. mass runs from 1 to 3: a
        // lone octave adds nothing, two equal ones add FAMILY_SHARE * ln 2.
        const double family = top + FAMILY_SHARE * std::log(mass);
        family_[i] = family;
        // Strict, so the candidate listed first wins a tie.
        if (family > best) {
            best = family;
            chosen = cand_[i];
        }
    }
    count_ = n;
    best_ = best;
    return octave_tie ? _octave_of_tie(chosen, prior_bpm, belief) : chosen;
}

double FirstTempoChoice::_octave_of_tie(double chosen, double prior_bpm, const TempoStateFilter* belief) const {
    // Among the octaves of the chosen family that tie on its value: the one nearest the prior, when
    // it is also the one the filter's belief holds most (and holds at all); else the listed one.
    std::size_t near = count_, held = count_;
    double near_key = -HUGE_VAL, held_key = -HUGE_VAL;
    bool held_tie = false;
    for (std::size_t i = 0; i < count_; ++i) {
        if (!(family_[i] > best_ - TIE_TOL) || !same_family(cand_[i], chosen)) continue;
        // Negated distance in octaves: the greatest key is the nearest.
        const double d = -std::abs(std::log2(cand_[i] / prior_bpm));
        if (d > near_key) near_key = d, near = i;
        const double h = belief ? belief->share_near(cand_[i], BELIEF_TOL) : 0.0;
        if (h > held_key) {
            held_key = h;
            held = i;
            held_tie = false;
        } else if (h == held_key && octave_of(cand_[i], cand_[held]) != 0) {
            held_tie = true;  // readings of one octave share its belief
        }
    }
    // Without a belief held_key stays 0 and the choice stands. Example: 60 is chosen, 120 ties
    // with it and the prior is 120; 120 goes out only if the belief is greatest there.
    if (near == count_ || held_tie || !(held_key > 0.0) || octave_of(cand_[near], cand_[held]) != 0) return chosen;
    return octave_of(cand_[near], chosen) == 0 ? chosen : cand_[near];
}

// 0 when bpm belongs to the winning family, HUGE_VAL when no candidate is related to it, as after
// a choose() that found none.
double FirstTempoChoice::lead_over(double bpm) const {
    double other = -HUGE_VAL;
    for (std::size_t i = 0; i < count_; ++i)
        if (same_family(cand_[i], bpm)) other = std::max(other, family_[i]);
    return other == -HUGE_VAL ? HUGE_VAL : best_ - other;
}

// The harmonic sum of choose() at a fractional lag. The strict bound keeps a + 1 inside the scored
// lags; scored_ must not be 0, which refine() ensures.
double FirstTempoChoice::_harmonic_at(double lag) const {
    const double end = static_cast<double>(scored_ - 1);
    double s = 0.0;
    for (std::size_t k = 1; k <= HARMONICS; ++k) {
        const double x = static_cast<double>(k) * lag;
        if (!(x < end)) break;
        const auto a = static_cast<std::size_t>(x);
        s += (acf_[a] + (acf_[a + 1] - acf_[a]) * (x - static_cast<double>(a))) / static_cast<double>(k);
    }
    return s;
}

double FirstTempoChoice::refine(double bpm, double min_bpm, double max_bpm) const {
    if (scored_ < 8 || !(bpm > 0.0)) return bpm;
    // The harmonic score on a fine grid of tempi about the reading; its peak counts where it lies
    // inside the span.
    const int steps = static_cast<int>(std::lround(REFINE_SPAN / REFINE_STEP));
    double best = -HUGE_VAL, peak = bpm;
    int peak_step = 0;
    for (int i = -steps; i <= steps; ++i) {
        const double t = bpm * (1.0 + REFINE_STEP * i);
        if (t < min_bpm || t > max_bpm) continue;
        const double v = _harmonic_at(bpm_to_lag(t, fr_));
        if (v > best) {
            best = v;
            peak = t;
            peak_step = i;
        }
    }
    // A best value at the edge of the span may still be rising beyond it, so the reading is kept.
    if (peak_step == -steps || peak_step == steps) return bpm;
    // Goes halfway to the peak on a logarithmic scale: 120 with a peak at 121 gives about 120.5.
    return std::sqrt(bpm * peak);
}

}  // namespace ritmora::engine
