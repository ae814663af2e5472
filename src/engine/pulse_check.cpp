#include "engine/pulse_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace ritmora::engine {

using namespace pulse_check_consts;

namespace {
bool usable(std::size_t size, std::uint64_t ptr, std::size_t n) { return size > 0 && n >= 2 && n <= size && ptr >= n; }
}  // namespace

double newest_mean(std::span<const double> ring, std::uint64_t ptr, std::size_t n) {
    const std::size_t size = ring.size();
    if (!usable(size, ptr, n)) return 0.0;
    const auto start = static_cast<std::size_t>((ptr - n) % size);
    const std::size_t first = std::min(n, size - start);  // before the wrap, then from the ring's start
    double sum = 0.0;
    for (std::size_t i = 0; i < first; ++i) sum += ring[start + i];
    for (std::size_t i = 0; i < n - first; ++i) sum += ring[i];
    return sum / static_cast<double>(n);
}

double newest_spread(std::span<const double> ring, std::uint64_t ptr, std::size_t n, double mean) {
    const std::size_t size = ring.size();
    if (!usable(size, ptr, n)) return 0.0;
    const auto start = static_cast<std::size_t>((ptr - n) % size);
    const std::size_t first = std::min(n, size - start);
    double sum = 0.0;
    for (std::size_t i = 0; i < first; ++i) sum += (ring[start + i] - mean) * (ring[start + i] - mean);
    for (std::size_t i = 0; i < n - first; ++i) sum += (ring[i] - mean) * (ring[i] - mean);
    return std::sqrt(sum / static_cast<double>(n));
}

double chance_contrast(double spread, double period, std::size_t n) {
    if (!(spread > 0.0) || n == 0) return 0.0;
    const double p = std::max(period, 2.0);
    return spread * std::sqrt(2.0 * p * std::log(p) / static_cast<double>(n));
}

double pulse_train_contrast(std::span<const double> ring, std::uint64_t ptr, std::size_t n, double period,
                            double mean) {
    const std::size_t size = ring.size();
    if (!usable(size, ptr, n) || !(period >= 1.0) || period >= static_cast<double>(n)) return 0.0;
    const auto start = static_cast<std::size_t>((ptr - n) % size);  // the oldest of the newest n values
    const auto phases = static_cast<std::size_t>(std::ceil(period));
    const double end = static_cast<double>(n) - 0.5;
    // t + 0.5 is below n: the signed conversion gives the same index without the unsigned
    // one's test and branch for values beyond the signed range.
    auto value_at = [&](double t) {
        const std::size_t j = start + static_cast<std::size_t>(static_cast<std::int64_t>(t + 0.5));
        return ring[j < size ? j : j - size];
    };
    // Each phase's train: its pulse times and its sum are the same additions in the same order
    // whether it runs alone or beside others; LANES phases run side by side, so their chains of
    // dependent additions overlap. A later phase's times are never earlier (rounding is monotone):
    // while the last lane's pulse is inside the window, every lane's is.
    constexpr std::size_t LANES = 4;
    double best = -HUGE_VAL;
    for (std::size_t ph = 0; ph < phases; ph += LANES) {
        const std::size_t lanes = std::min(LANES, phases - ph);
        std::array<double, LANES> t{}, s{};
        std::array<int, LANES> count{};
        for (std::size_t l = 0; l < lanes; ++l) t[l] = static_cast<double>(ph + l);
        if (lanes == LANES) {
            while (t[LANES - 1] < end) {
                for (std::size_t l = 0; l < LANES; ++l) {
                    s[l] += value_at(t[l]);
                    t[l] += period;
                    ++count[l];
                }
            }
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            for (; t[l] < end; t[l] += period, ++count[l]) s[l] += value_at(t[l]);
            if (count[l] > 0) best = std::max(best, s[l] / count[l]);
        }
    }
    return std::max(best - mean, 0.0);
}

double pulse_train_contrast(std::span<const double> ring, std::uint64_t ptr, std::size_t n, double period) {
    return pulse_train_contrast(ring, ptr, n, period, newest_mean(ring, ptr, n));
}

void MetricalCheck::reset() {
    state_ = 0.0;
    chosen_ = 0;
    leader_ = 0;
    lead_run_ = 0;
}

void MetricalCheck::start(std::size_t chosen, double state_bpm) {
    reset();
    chosen_ = chosen < FACTORS.size() ? chosen : 0;
    state_ = state_bpm;
}

void MetricalCheck::_rebase(double ratio) {
    const double want = factor() / ratio;
    std::size_t found = 0;
    // x2/3 is chosen only by its trains' lead, never to keep an old output.
    for (std::size_t i = 0; i + 1 < FACTORS.size(); ++i)
        if (std::abs(FACTORS[i] / want - 1.0) <= REBASE_TOL) found = i;
    chosen_ = found;
    lead_run_ = 0;
}

void MetricalCheck::follow(double state_bpm) {
    if (state_ > 0.0 && std::abs(state_bpm / state_ - 1.0) > MOVED) _rebase(state_bpm / state_);
    state_ = state_bpm;
}

double MetricalCheck::offer(double state_bpm, const std::array<double, FACTORS.size()>& contrast) {
    follow(state_bpm);
    // Factors relative to the filter's tempo; the chosen one holds until another clearly beats it.
    std::size_t best = chosen_;
    for (std::size_t i = 0; i < usable_factors(); ++i) {
        const double ratio = FACTORS[i] / factor();
        const bool octave = std::abs(ratio / 2.0 - 1.0) <= REBASE_TOL || std::abs(2.0 * ratio - 1.0) <= REBASE_TOL;
        if (contrast[i] > contrast[best] && (octave_moves_ || !octave)) best = i;
    }
    if (best == chosen_ || !(contrast[best] > (1.0 + MARGIN) * contrast[chosen_])) {
        lead_run_ = 0;
        return factor();
    }
    lead_run_ = best == leader_ && lead_run_ > 0 ? lead_run_ + 1 : 1;
    leader_ = best;
    if (lead_run_ >= UPDATES) {
        chosen_ = best;
        lead_run_ = 0;
    }
    return factor();
}

}  // namespace ritmora::engine
