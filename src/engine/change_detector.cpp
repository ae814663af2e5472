/*
 * Judges from score curves over lag whether the tempo has changed. change_reading turns one
 * window's curve into a candidate tempo or nothing, using the ratio tests to discard metrical
 * relatives of the current tempo. ChangeDetector::confirm then takes the candidates of each update
 * and returns a tempo only after enough agreeing updates, so it must be called on every update,
 * with no readings when there is no candidate. after_cut separately locates a step of level in a
 * ring of values.
 */
#include "engine/change_detector.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp.h"
#include "engine/floors.h"
#include "engine/tempo_filter.h"
#include "engine/tempo_preset.h"

namespace ritmora::engine {

using namespace change_detector_consts;

bool metrically_related(double bpm, double of, double tol) {
    if (!(bpm > 0.0) || !(of > 0.0)) return false;
    // The tolerance is relative to each scaled tempo: 187 against 140 x 4/3 = 186.7 is off by
    // about 0.002.
    for (double r : tempo_filter_consts::RELATIVES)
        if (std::abs(bpm / (of * r) - 1.0) <= tol) return true;
    return false;
}

bool dotted_relative(double bpm, double of, double tol) {
    if (!(bpm > 0.0) || !(of > 0.0)) return false;
    bool dotted = false;
    for (double r : tempo_filter_consts::RELATIVES) {
        if (std::abs(bpm / (of * r) - 1.0) > tol) continue;
        // Any other matching relative vetoes the result, so the loop cannot stop at the first
        // dotted match. The exact comparison relies on the table holding these same doubles.
        if (r != 4.0 / 3.0 && r != 0.75) return false;
        dotted = true;
    }
    return dotted;
}

std::size_t after_cut(std::span<const double> ring, std::uint64_t ptr, std::size_t span, std::size_t lo,
                      std::size_t hi) {
    const std::size_t size = ring.size();
    // ptr counts values written, the newest at ptr - 1; ptr >= span keeps ptr - k from wrapping
    // below zero.
    if (span > size || ptr < span || lo == 0 || lo > hi || hi >= span) return hi;
    double total = 0.0;
    for (std::size_t k = 1; k <= span; ++k) total += ring[static_cast<std::size_t>((ptr - k) % size)];
    double after = 0.0, best = -1.0;
    std::size_t at = hi;
    for (std::size_t k = 1; k <= hi; ++k) {
        after += ring[static_cast<std::size_t>((ptr - k) % size)];
        // Values nearer than lo are still summed, since later splits include them.
        if (k < lo) continue;
        const double na = static_cast<double>(k), nb = static_cast<double>(span - k);
        const double d = after / na - (total - after) / nb;
        // Weighting by both sizes stops a tiny part from winning by chance. Newest first, 5 5 1 1
        // scores 2 x 2 x 4 x 4 = 64 at k = 2 and about 21 at k = 1 or 3. Ties keep the smaller k.
        if (na * nb * d * d > best) {
            best = na * nb * d * d;
            at = k;
        }
    }
    return at;
}

namespace {
// The curve's value at fractional index x, or `outside` beyond its ends.
double score_at(std::span<const double> scores, double x, double outside) {
    if (!(x >= 0.0) || x > static_cast<double>(scores.size() - 1)) return outside;
    const auto a = static_cast<std::size_t>(x);
    // At exactly the last index there is no right neighbour, so b stays on a.
    const std::size_t b = std::min(a + 1, scores.size() - 1);
    return scores[a] + (scores[b] - scores[a]) * (x - static_cast<double>(a));
}
}  // namespace

double state_support(const WindowScores& w, double fr, double state_bpm, std::span<double> scratch) {
    const std::span<const double> scores = w.scores;
    if (scores.size() < 3 || !(state_bpm > 0.0) || !(fr > 0.0)) return 0.0;
    const double peak = *std::max_element(scores.begin(), scores.end());
    const double med = median(scores, scratch);
    if (!(peak - med > SCORE_FLOOR)) return 0.0;
    // With median 2 and peak 10, a score of 4 gives 0.25. Scores under the median give a negative
    // support.
    return (score_at(scores, bpm_to_lag(state_bpm, fr) - static_cast<double>(w.lo), med) - med) / (peak - med);
}

std::optional<double> change_reading(const WindowScores& w, double fr, double state_bpm, double min_bpm, double max_bpm,
                                     std::span<double> scratch, double max_support, double* support,
                                     double dotted_support) {
    const std::span<const double> scores = w.scores;
    if (scores.size() < 3 || !(state_bpm > 0.0) || !(fr > 0.0)) return std::nullopt;
    std::size_t p = 0;
    for (std::size_t i = 1; i < scores.size(); ++i)
        if (scores[i] > scores[p]) p = i;
    const double lowest = *std::min_element(scores.begin(), scores.end());
    const double med = median(scores, scratch);
    const double peak = scores[p];
    // With minimum 1 and median 2, the peak must reach at least 4.
    if (!(peak - med > SCORE_FLOOR) || peak - lowest < MIN_CONTRAST * std::max(med - lowest, SCORE_FLOOR))
        return std::nullopt;
    // The filter's tempo as this window scores it (the median where its lag lies outside the range).
    const double at_state = score_at(scores, bpm_to_lag(state_bpm, fr) - static_cast<double>(w.lo), med);
    // Stored before the support test, so the caller gets it even when that test rejects the
    // window; the earlier returns leave it untouched.
    if (support) *support = (at_state - med) / (peak - med);
    if (at_state - med > max_support * (peak - med)) return std::nullopt;
    const double bpm = std::clamp(lag_to_bpm(parabolic_peak(scores, p, w.lo), fr), min_bpm, max_bpm);
    const bool dotted = dotted_support >= 0.0 && at_state - med <= dotted_support * (peak - med) &&
                        dotted_relative(bpm, state_bpm, UNRELATED_TOL);
    // A dotted relative is excused only where the old tempo's support was low enough above.
    if (!dotted && metrically_related(bpm, state_bpm, UNRELATED_TOL)) return std::nullopt;
    return bpm;
}

bool ChangeDetector::agree(double a, double b) const {
    return std::abs(a / b - 1.0) <= AGREE || (family_ && metrically_related(a, b, FAMILY_TOL));
}

std::optional<double> ChangeDetector::confirm(std::span<const double> readings, double prior_bpm, bool firm,
                                              int updates) {
    bool together = !readings.empty();
    for (double r : readings) together = together && agree(r, readings.back());
    if (!together) {
        run_ = 0;
        return std::nullopt;
    }
    const double bpm = readings.back();
    // Compared with the run's first reading, not the previous one, so small steps cannot add up to
    // a drift. A mismatch starts a new run with this update as its first.
    if (run_ > 0 && !agree(bpm, run_bpm_)) run_ = 0;
    if (run_ == 0) {
        run_bpm_ = bpm;
        heard_count_ = 0;
    }
    for (double r : readings)
        if (heard_count_ < heard_.size()) heard_[heard_count_++] = r;
    if (++run_ < updates) return std::nullopt;
    if (!firm) {
        // Held one short, so the next agreeing firm update fires.
        run_ = updates - 1;  // the run has grown enough: it waits for a firm update
        return std::nullopt;
    }
    run_ = 0;
    if (!family_ || !(prior_bpm > 0.0)) return bpm;
    // The readings may differ by metrical ratios: the one nearest the prior, as the filter would
    // weigh them on equal evidence.
    double chosen = bpm;
    // Log distance treats ratios evenly: from a prior of 120, 140 is 0.15 away and 187 is 0.44, so
    // 140 is chosen.
    for (std::size_t i = 0; i < heard_count_; ++i)
        if (std::abs(std::log(heard_[i] / prior_bpm)) < std::abs(std::log(chosen / prior_bpm))) chosen = heard_[i];
    return chosen;
}

}  // namespace ritmora::engine
