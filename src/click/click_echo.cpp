/*
 * Finds a known click waveform in a mono capture window and condenses several measured latencies
 * into one. A threshold relative to the window's peak proposes the onset, and a cosine comparison
 * there and a few samples earlier decides whether the sound is the click. The caller turns
 * accepted onsets into latencies and passes them on for the median.
 */
#include "click/click_echo.h"

#include <algorithm>
#include <cmath>

namespace ritmora {

namespace {

// |cos| of the angle between the click and the capture from `start` on, over what the window
// holds of the click; 0 when it holds too little of it.
double likeness_at(const std::vector<double>& mono, std::size_t start, const std::vector<float>& click,
                   std::size_t min_overlap) {
    // `start` must not exceed mono.size(), or the unsigned subtraction wraps.
    const std::size_t len = std::min(click.size(), mono.size() - start);
    // With min_overlap 4 and a 1000-sample click, 250 remaining samples are enough and 249 are
    // not.
    if (len == 0 || len * min_overlap < click.size()) return 0.0;
    double dot = 0.0, heard = 0.0, played = 0.0;
    for (std::size_t k = 0; k < len; ++k) {
        dot += mono[start + k] * click[k];
        heard += mono[start + k] * mono[start + k];
        played += static_cast<double>(click[k]) * click[k];
    }
    if (heard <= 0.0 || played <= 0.0) return 0.0;
    return std::fabs(dot) / std::sqrt(heard * played);
}

}  // namespace

Echo find_echo(const std::vector<double>& mono, const std::vector<float>& click, const EchoRules& rules) {
    Echo echo;
    double peak = 0.0;
    for (double s : mono) peak = std::max(peak, std::fabs(s));
    const double threshold = std::max(rules.floor, rules.peak_fraction * peak);
    const auto over = std::find_if(mono.begin(), mono.end(), [&](double s) { return std::fabs(s) > threshold; });
    if (over == mono.end()) return echo;
    echo.onset = static_cast<std::size_t>(over - mono.begin());
    // Capping the lead at the onset keeps the unsigned start from going below zero.
    for (std::size_t lead = 0; lead <= std::min(rules.max_lead, echo.onset); ++lead)
        echo.likeness = std::max(echo.likeness, likeness_at(mono, echo.onset - lead, click, rules.min_overlap));
    echo.kind = echo.likeness >= rules.min_likeness ? Echo::Kind::Click : Echo::Kind::NotClick;
    return echo;
}

std::optional<double> settled_latency(std::vector<double> heard, std::size_t min_heard) {
    // The empty check covers min_heard 0, where indexing would run outside the vector.
    if (heard.empty() || heard.size() < min_heard) return std::nullopt;
    std::sort(heard.begin(), heard.end());
    const std::size_t mid = heard.size() / 2;
    return heard.size() % 2 ? heard[mid] : (heard[mid - 1] + heard[mid]) / 2.0;
}

}  // namespace ritmora
