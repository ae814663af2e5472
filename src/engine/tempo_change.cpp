// The tracker's quick change detection: the newest seconds of the long ring scored on their own
// and handed to the change detector.
#include <algorithm>
#include <array>

#include "engine/floors.h"
#include "engine/tempo.h"

namespace ritmora::engine {

std::optional<double> TempoTracker::_quick_change(double state_bpm) {
    TempoBuffers& b = *buf_;
    const double fr = b.sizes.fr;
    std::array<WindowScores, change_detector_consts::WINDOW_SECS.size()> windows{};
    if (b.acf_quick.size() != windows.size()) return std::nullopt;
    const bool tap = status_.tap_prior_active.load();
    const double prior = status_.prior_bpm.load();
    for (std::size_t i = 0; i < windows.size(); ++i) {
        RingAcf& acf = *b.acf_quick[i];
        const std::span<double> out(b.quick_scores[i]);
        if (odf_ptr_ < acf.m() ||
            population_variance(acf.unroll_newest(b.ring, odf_ptr_)) < tempo_consts::SILENCE_VARIANCE ||
            acf.compute() <= ENERGY_FLOOR)
            continue;  // a silent window: no reading
        const LagRange range = candidate_lag_range(fr, acf.m(), min_bpm_, max_bpm_, tap, tap_guide_frac_, prior);
        if (range.empty()) continue;
        harmonic_scores(acf.acf(), range.lo, range.hi, out);
        windows[i] = {out.first(range.count()), range.lo};
    }
    return quick_.offer(windows, fr, state_bpm, min_bpm_, max_bpm_, b.scratch);
}

}  // namespace ritmora::engine
