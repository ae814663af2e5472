// The tracker's quick change detection: the newest seconds of the long ring scored on their own,
// longest window first (a window that does not speak for a change spares the others), and the
// readings handed to the change detector; the metre a change at a cut starts from; and the tempo
// of a change read afresh at a cut, on the sound after it.
#include <algorithm>
#include <array>
#include <cmath>

#include "engine/floors.h"
#include "engine/tempo.h"

namespace ritmora::engine {

namespace {
// True when the newest `newest` values of the ring are louder or softer, by LEVEL_JUMP at least,
// than the `before` values that precede them: most often a cut to other music.
bool level_jump(std::span<const double> ring, std::uint64_t ptr, std::size_t newest, std::size_t before) {
    if (ptr < newest + before) return false;
    const double a = newest_mean(ring, ptr, newest), all = newest_mean(ring, ptr, newest + before);
    const double b =
        (all * static_cast<double>(newest + before) - a * static_cast<double>(newest)) / static_cast<double>(before);
    return a > 0.0 && b > 0.0 && std::abs(std::log(a / b)) >= std::log(change_detector_consts::LEVEL_JUMP);
}
}  // namespace

std::optional<double> TempoTracker::_quick_change(double state_bpm, double short_bpm) {
    TempoBuffers& b = *buf_;
    const double fr = b.sizes.fr;
    constexpr std::size_t count = change_detector_consts::WINDOW_SECS.size();
    std::array<double, count> readings{};
    bool all = b.acf_quick.size() == count;
    const bool tap = status_.tap_prior_active.load();
    const double prior = status_.prior_bpm.load();
    using namespace change_detector_consts;
    const auto newest = static_cast<std::size_t>(WINDOW_SECS[0] * fr);
    const auto before = static_cast<std::size_t>(LEVEL_BEFORE_SECS * fr);
    const bool early = mends_.change_early_run && level_jump(_ring(), odf_ptr_, newest, before);
    const double max_support = early ? EARLY_SUPPORT : MAX_SUPPORT;
    double most_support = 0.0;  // the highest support of the filter's tempo in the windows
    for (std::size_t k = 0; all && k < count; ++k) {
        const std::size_t i = count - 1 - k;
        RingAcf& acf = *b.acf_quick[i];
        all = odf_ptr_ >= acf.m() &&
              population_variance(acf.unroll_newest(_ring(), odf_ptr_)) >= tempo_consts::SILENCE_VARIANCE &&
              acf.compute() > ENERGY_FLOOR;
        const LagRange range = candidate_lag_range(fr, acf.m(), min_bpm_, max_bpm_, tap, tap_guide_frac_, prior);
        all = all && !range.empty();
        if (!all) break;
        const std::span<double> scores = std::span<double>(b.quick_scores[i]).first(range.count());
        harmonic_scores(acf.acf(), range.lo, range.hi, scores);
        double support = 0.0;
        // After a cut, new music may play at the old tempo's x4/3 or x3/4.
        const double dotted_support = mends_.change_cut_fresh && early ? MAX_SUPPORT : -1.0;
        const std::optional<double> r = change_reading({scores, range.lo}, fr, state_bpm, min_bpm_, max_bpm_, b.scratch,
                                                       max_support, &support, dotted_support);
        all = r.has_value();
        if (all) readings[i] = *r;
        most_support = std::max(most_support, support);
    }
    // At a cut where no window keeps any support for the filter's tempo and the short window reads
    // the change's tempo too, fewer updates confirm it.
    // A run at the old tempo's x4/3 or x3/4 takes its full length (the old music may read there)
    // until enough new music follows the cut to read its tempo on.
    const bool dotted = all && metrically_related(readings[count - 1], state_bpm, UNRELATED_TOL);
    bool cut = mends_.change_cut_run && all && !dotted && early && most_support <= CUT_SUPPORT &&
               std::abs(short_bpm / readings[count - 1] - 1.0) <= CUT_AGREE;
    if (mends_.change_cut_after && all && dotted && early && most_support <= CUT_SUPPORT &&
        std::abs(short_bpm / readings[count - 1] - 1.0) <= AGREE)
        cut = static_cast<double>(_after_cut()) >= FRESH_AFTER_S * fr;
    // The preset's prior: the adapted one follows the old song.
    return quick_.confirm(all ? std::span<const double>(readings) : std::span<const double>(), preset_prior_bpm_,
                          most_support <= MAX_SUPPORT, cut ? CUT_UPDATES : UPDATES);
}

bool TempoTracker::_clear_pulse(double bpm) {
    // The new tempo's pulse train over the newest seconds, in spreads of those onsets: onsets with
    // no clear pulse at that tempo (a solo line's phrases) bring no change.
    const TempoBuffers& b = *buf_;
    using change_detector_consts::WINDOW_SECS, change_detector_consts::CLEAR_PULSE;
    const auto n = static_cast<std::size_t>(WINDOW_SECS.back() * b.sizes.fr);
    if (odf_ptr_ < n || n > b.ring.size() || !(bpm > 0.0)) return true;
    const double mean = newest_mean(b.ring, odf_ptr_, n);
    const double spread = newest_spread(b.ring, odf_ptr_, n, mean);
    return pulse_train_contrast(b.ring, odf_ptr_, n, 60.0 * b.sizes.fr / bpm, mean) >= CLEAR_PULSE * spread;
}

std::size_t TempoTracker::_after_cut() const {
    // The newest onsets after the step of level that made the early run, within the shortest window.
    using namespace change_detector_consts;
    const double fr = buf_->sizes.fr;
    return after_cut(_ring(), odf_ptr_, static_cast<std::size_t>((WINDOW_SECS[0] + LEVEL_BEFORE_SECS) * fr),
                     static_cast<std::size_t>(CUT_NEAREST_S * fr), static_cast<std::size_t>(WINDOW_SECS[0] * fr));
}

double TempoTracker::_fresh_tempo(double bpm, double old_bpm) const {
    // The relative of the reading, and the tempo about it, whose pulse train fits the newest
    // seconds best; not the old tempo or its octaves, which the oldest of them may still hold.
    using namespace change_detector_consts;
    const TempoBuffers& b = *buf_;
    auto n = static_cast<std::size_t>(WINDOW_SECS[0] * b.sizes.fr);
    if (odf_ptr_ < n || n > _ring().size()) return bpm;
    // Only the onsets after the cut: the old music's would pull the fit towards its own trains.
    if (mends_.change_cut_after)
        n = std::max(_after_cut(), std::min(n, static_cast<std::size_t>(FRESH_AFTER_S * b.sizes.fr)));
    const double mean = newest_mean(_ring(), odf_ptr_, n);
    const double spread = newest_spread(_ring(), odf_ptr_, n, mean);
    double best = bpm, best_contrast = -HUGE_VAL;
    for (double r : first_tempo_consts::RELATIVES) {
        for (int k = -FRESH_STEPS; k <= FRESH_STEPS; ++k) {
            const double t = bpm * r * (1.0 + FRESH_SPAN * k / FRESH_STEPS);
            if (t < min_bpm_ || t > max_bpm_ || FirstTempoChoice::same_family(t, old_bpm)) continue;
            const double period = 60.0 * b.sizes.fr / t;
            const double c = pulse_train_contrast(_ring(), odf_ptr_, n, period, mean) -
                             pulse_check_consts::CHANCE_SHARE * chance_contrast(spread, period, n);
            if (c > best_contrast) {
                best_contrast = c;
                best = t;
            }
        }
    }
    return best;
}

std::size_t TempoTracker::_fresh_factor(double bpm) {
    // The factor of the pulse check by which the filter holds the relative of bpm that the
    // longest quick window scores best: the filter follows the autocorrelation, the output bpm.
    using pulse_check_consts::FACTORS;
    TempoBuffers& b = *buf_;
    // After a cut, the shortest window: it holds the least of the old music.
    const std::size_t k = mends_.change_cut_after ? 0 : b.acf_quick.size() - 1;
    const RingAcf& acf = *b.acf_quick[k];
    const LagRange range = candidate_lag_range(b.sizes.fr, acf.m(), min_bpm_, max_bpm_, status_.tap_prior_active.load(),
                                               tap_guide_frac_, status_.prior_bpm.load());
    if (range.empty()) return 0;
    const WindowScores w{std::span<const double>(b.quick_scores[k]).first(range.count()), range.lo};
    std::size_t best = 0;
    double best_support = -HUGE_VAL;
    for (std::size_t i = 0; i < FACTORS.size(); ++i) {
        const double s = bpm / FACTORS[i];
        if (s < min_bpm_ || s > max_bpm_) continue;
        const double support = state_support(w, b.sizes.fr, s, b.scratch);
        if (support > best_support) {
            best_support = support;
            best = i;
        }
    }
    return best;
}

double TempoTracker::_change_metre(double bpm) {
    // The new music's trains at the change's tempo and at its relatives, over the newest
    // CHANGE_METRE_S: a relative that fits clearly better is the factor the pulse check starts from.
    using pulse_check_consts::FACTORS;
    const TempoBuffers& b = *buf_;
    const auto n = static_cast<std::size_t>(tempo_consts::CHANGE_METRE_S * b.sizes.fr);
    if (odf_ptr_ < n || n > _ring().size()) return 1.0;
    // Only at a cut (a sudden change of loudness): a change read inside one song keeps its tempo.
    using change_detector_consts::LEVEL_BEFORE_SECS, change_detector_consts::WINDOW_SECS;
    if (!level_jump(_ring(), odf_ptr_, static_cast<std::size_t>(WINDOW_SECS[0] * b.sizes.fr),
                    static_cast<std::size_t>(LEVEL_BEFORE_SECS * b.sizes.fr)))
        return 1.0;
    // Not x2/3: those seconds may still hold some of the old music, which a slower train fits.
    const auto contrast = _pulse_contrasts(bpm, n, false, true);
    std::size_t best = 0;
    for (std::size_t i = 1; i < FACTORS.size(); ++i)
        if (contrast[i] > contrast[best]) best = i;
    if (!(contrast[best] > (1.0 + pulse_check_consts::MARGIN) * contrast[0])) best = 0;
    metrical_.allow_two_thirds(mends_.pulse_two_thirds && change_from_ > 0);
    metrical_.start(best, bpm);
    return FACTORS[best];
}

}  // namespace ritmora::engine
