#pragma once
// One block of input as a stream hands it to its callback, and the callbacks' types.

#include <functional>

namespace ritmora::audio {

struct InputBlock {
    const float* interleaved = nullptr;  // frames x channels
    unsigned long frames = 0;
    int channels = 1;
    double rate = 44100.0;        // the stream's nominal rate
    double adc_time = 0.0;        // capture time of the first frame, s (PortAudio's inputBufferAdcTime; 0: unknown)
    double age = 0.0;             // how long before the callback its last frame was captured, s (0: just now)
    bool input_overflow = false;  // input was lost before this block
};

using InputCallback = std::function<void(const InputBlock&)>;
// Called once the stream is open, before it starts: its real rate and channel count.
using BeforeStart = std::function<void(double rate, int channels)>;

}  // namespace ritmora::audio
