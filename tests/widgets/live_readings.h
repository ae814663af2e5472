/*
 * Builds one fixed set of engine-monitor readings from plain formulas, so a caller gets the same
 * values on each call and can draw a busy display without running the engine.
 */
#pragma once
// Engine-monitor readings that look like a steady 128 BPM track.

#include <cmath>

#include "widgets/algo_monitor.h"

namespace ritmora::test {

inline AlgoReadings live_readings() {
    AlgoReadings r;
    for (int i = 0; i < 512; ++i) {
        const bool beat = i % 43 == 0;
        // Off the beat, flux peaks one step after it: 0.12 + 0.25 * exp(-0.25) is about 0.31, plus
        // at most 0.05. The threshold stays at 0.40 or above, so only the beats cross it.
        const double beat_tail = std::exp(-(i % 43) / 4.0);
        r.flux.push_back(beat ? 1.0 : 0.12 + 0.5 * beat_tail * 0.5 + 0.05 * std::sin(i * 0.7));
        r.thr.push_back(0.45 + 0.05 * std::sin(i * 0.02));
        r.ons.push_back(beat ? 1 : 0);
    }
    r.conf = 0.83;
    r.fix = "\u00d72";
    for (int i = 0; i < 60; ++i)
        r.bpm_history.push_back(127.6 + 0.4 * std::sin(i * 0.3) + (i < 10 ? (10 - i) * 0.3 : 0));
    for (int b = 60; b <= 200; b += 1) {
        r.acf_bpms.push_back(b);
        r.acf_scores.push_back(std::exp(-std::pow((b - 128) / 4.0, 2)) + 0.45 * std::exp(-std::pow((b - 64) / 3.0, 2)) +
                               0.3 * std::exp(-std::pow((b - 171) / 5.0, 2)) + 0.05);
    }
    r.acf_peak_bpm = 128;
    r.beat_grid_beats = 40;
    r.beat_grid_active = true;
    r.prior_bpm = 128;
    r.prior_adapted = true;
    return r;
}

}  // namespace ritmora::test
