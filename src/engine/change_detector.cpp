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
    for (double r : tempo_filter_consts::RELATIVES)
        if (std::abs(bpm / (of * r) - 1.0) <= tol) return true;
    return false;
}

std::optional<double> change_reading(const WindowScores& w, double fr, double state_bpm, double min_bpm, double max_bpm,
                                     std::span<double> scratch) {
    const std::span<const double> scores = w.scores;
    if (scores.size() < 3 || !(state_bpm > 0.0) || !(fr > 0.0)) return std::nullopt;
    std::size_t p = 0;
    for (std::size_t i = 1; i < scores.size(); ++i)
        if (scores[i] > scores[p]) p = i;
    const double lowest = *std::min_element(scores.begin(), scores.end());
    const double med = median(scores, scratch);
    const double peak = scores[p];
    if (!(peak - med > SCORE_FLOOR) || peak - lowest < MIN_CONTRAST * std::max(med - lowest, SCORE_FLOOR))
        return std::nullopt;
    // The filter's tempo as this window scores it (the median where its lag lies outside the range).
    double at_state = med;
    const double x = bpm_to_lag(state_bpm, fr) - static_cast<double>(w.lo);
    if (x >= 0.0 && x <= static_cast<double>(scores.size() - 1)) {
        const auto a = static_cast<std::size_t>(x);
        const std::size_t b = std::min(a + 1, scores.size() - 1);
        at_state = scores[a] + (scores[b] - scores[a]) * (x - static_cast<double>(a));
    }
    if (at_state - med > MAX_SUPPORT * (peak - med)) return std::nullopt;
    const double bpm = std::clamp(lag_to_bpm(parabolic_peak(scores, p, w.lo), fr), min_bpm, max_bpm);
    if (metrically_related(bpm, state_bpm, UNRELATED_TOL)) return std::nullopt;
    return bpm;
}

std::optional<double> ChangeDetector::confirm(std::span<const double> readings) {
    bool agree = !readings.empty();
    for (double r : readings) agree = agree && std::abs(r / readings.back() - 1.0) <= AGREE;
    if (!agree) {
        run_ = 0;
        return std::nullopt;
    }
    const double bpm = readings.back();
    if (run_ > 0 && std::abs(bpm / run_bpm_ - 1.0) > AGREE) run_ = 0;
    if (run_ == 0) run_bpm_ = bpm;
    if (++run_ < UPDATES) return std::nullopt;
    run_ = 0;
    return bpm;
}

}  // namespace ritmora::engine
