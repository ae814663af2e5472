// The tracker's quick change detection: the newest seconds of the long ring scored on their own,
// longest window first (a window that does not speak for a change spares the others), and the
// readings handed to the change detector.
#include <algorithm>
#include <array>

#include "engine/floors.h"
#include "engine/tempo.h"

namespace ritmora::engine {

std::optional<double> TempoTracker::_quick_change(double state_bpm) {
    TempoBuffers& b = *buf_;
    const double fr = b.sizes.fr;
    constexpr std::size_t count = change_detector_consts::WINDOW_SECS.size();
    std::array<double, count> readings{};
    bool all = b.acf_quick.size() == count;
    const bool tap = status_.tap_prior_active.load();
    const double prior = status_.prior_bpm.load();
    for (std::size_t k = 0; all && k < count; ++k) {
        const std::size_t i = count - 1 - k;
        RingAcf& acf = *b.acf_quick[i];
        all = odf_ptr_ >= acf.m() &&
              population_variance(acf.unroll_newest(b.ring, odf_ptr_)) >= tempo_consts::SILENCE_VARIANCE &&
              acf.compute() > ENERGY_FLOOR;
        const LagRange range = candidate_lag_range(fr, acf.m(), min_bpm_, max_bpm_, tap, tap_guide_frac_, prior);
        all = all && !range.empty();
        if (!all) break;
        const std::span<double> scores = std::span<double>(b.quick_scores[i]).first(range.count());
        harmonic_scores(acf.acf(), range.lo, range.hi, scores);
        const std::optional<double> r =
            change_reading({scores, range.lo}, fr, state_bpm, min_bpm_, max_bpm_, b.scratch);
        all = r.has_value();
        if (all) readings[i] = *r;
    }
    // The preset's prior: the adapted one follows the old song.
    return quick_.confirm(all ? std::span<const double>(readings) : std::span<const double>(), preset_prior_bpm_);
}

}  // namespace ritmora::engine
