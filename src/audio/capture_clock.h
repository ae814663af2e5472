#pragma once
// Capture times of a stream's blocks from its frame count, kept in step with the times measured
// when the blocks arrive.
//
// A measured time is "the newest frame was captured now": it is never early, but it is late by
// however long the delivery took, so under load it jitters by milliseconds and can even step back.
// The frame count is exact between losses. The clock dates each block by its frame count from an
// anchor; a measure earlier than that date pulls the anchor back (at most half a block per block),
// a later one lifts it slowly, so a sample clock that drifts from the nominal rate is followed while
// a single late delivery moves nothing. Lost input re-anchors it on the next measure.
//
// Thread contract: one thread (the stream's) calls stamp(); nothing else is shared.

#include <cstdint>

namespace ritmora::audio {

class CaptureClock {
public:
    explicit CaptureClock(double rate);

    // The capture time of the block's first frame, given its measured time; `lost`: input was
    // lost before this block. Times increase by at least half a block per block.
    double stamp(double measured, unsigned long frames, bool lost);

private:
    const double rate_;
    bool anchored_ = false;
    double anchor_ = 0.0;       // the capture time of frame 0, s
    std::uint64_t frames_ = 0;  // frames dated so far
    double last_ = 0.0;         // the previous block's time
};

}  // namespace ritmora::audio
