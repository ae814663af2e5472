#pragma once
// Rounding to whole pixels with halves going to the even neighbour.

#include <cmath>

namespace ritmora {

inline double round_half_even(double v) {
    const double lo = std::floor(v);
    const double diff = v - lo;
    if (diff > 0.5) return lo + 1.0;
    if (diff < 0.5) return lo;
    return std::fmod(lo, 2.0) == 0.0 ? lo : lo + 1.0;
}

}  // namespace ritmora
