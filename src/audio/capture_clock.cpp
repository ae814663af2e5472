#include "audio/capture_clock.h"

#include <algorithm>

namespace ritmora::audio {

namespace {
// How far a later measure lifts the anchor per block, as a share of the block: follows a sample
// clock up to 0.5 % fast and recovers from an unflagged loss of a block within 200 blocks.
constexpr double RISE_PER_BLOCK = 0.005;
// How far an earlier measure pulls it back per block, as a share of the block.
constexpr double FALL_PER_BLOCK = 0.5;
}  // namespace

CaptureClock::CaptureClock(double rate) : rate_(rate > 0.0 ? rate : 1.0) {}

double CaptureClock::stamp(double measured, unsigned long frames, bool lost) {
    const double block = static_cast<double>(frames) / rate_;
    const double counted = static_cast<double>(frames_) / rate_;
    if (!anchored_ || lost) {
        anchor_ = measured - counted;
        anchored_ = true;
    } else {
        const double ahead = measured - (anchor_ + counted);
        anchor_ += std::clamp(ahead, -FALL_PER_BLOCK * block, RISE_PER_BLOCK * block);
    }
    if (frames_ > 0) anchor_ = std::max(anchor_, last_ + FALL_PER_BLOCK * block - counted);  // never back
    frames_ += frames;
    last_ = anchor_ + counted;
    return last_;
}

}  // namespace ritmora::audio
