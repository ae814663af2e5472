// The tracker's quick change detection: the newest seconds of the long ring scored on their own,
// longest window first (a window that does not speak for a change spares the others), and the
// readings handed to the change detector; and the metre a change at a cut starts from.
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
        const std::optional<double> r =
            change_reading({scores, range.lo}, fr, state_bpm, min_bpm_, max_bpm_, b.scratch, max_support, &support);
        all = r.has_value();
        if (all) readings[i] = *r;
        most_support = std::max(most_support, support);
    }
    // At a cut where no window keeps any support for the filter's tempo and the short window reads
    // the change's tempo too, fewer updates confirm it.
    const bool cut = mends_.change_cut_run && all && early && most_support <= CUT_SUPPORT &&
                     std::abs(short_bpm / readings[count - 1] - 1.0) <= CUT_AGREE;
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
