#pragma once
// The numeric floors of the tempo stages, one per meaning: a value at or below its floor counts
// as nothing.
// Thread contract: constants, any thread.

namespace ritmora::engine {

inline constexpr double SCORE_FLOOR = 1e-10;           // harmonic scores: a peak, a median, a sum of evidence
inline constexpr double ENERGY_FLOOR = 1e-10;          // a ring's autocorrelation at lag 0: below it, silence
inline constexpr double THRESHOLD_FLOOR = 1e-10;       // the onset threshold never goes below it
inline constexpr double PEAK_CURVATURE_FLOOR = 1e-10;  // a parabola flatter than this has no vertex

}  // namespace ritmora::engine
