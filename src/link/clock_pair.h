#pragma once
// A wall-clock instant on a monotonic microsecond clock.
// Thread contract: pure, any thread.

#include <chrono>
#include <cmath>

namespace ritmora {

inline double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `at_s` (wall-clock seconds) on the clock read by `micros`. The two clocks are read between two
// readings of `micros`, and the closest of a few such triples is used, so a thread preempted
// between the readings does not shift the result.
template <typename Micros>
std::chrono::microseconds wall_to_micros(double at_s, Micros micros) {
    using std::chrono::microseconds;
    microseconds best{};
    microseconds best_gap = microseconds::max();
    for (int k = 0; k < 5 && best_gap > microseconds(50); ++k) {
        const microseconds before = micros();
        const double now_s = wall_seconds();
        const microseconds after = micros();
        if (after - before < best_gap) {
            best_gap = after - before;
            best = before + (after - before) / 2 + microseconds(std::llround((at_s - now_s) * 1e6));
        }
    }
    return best;
}

}  // namespace ritmora
