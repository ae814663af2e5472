#pragma once
// A PortAudio input stream delivering blocks of 32-bit float frames to a callback.
// Thread contract: open/close on one thread (the engine thread); the callback runs on
// PortAudio's callback thread and must not block.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ritmora::audio {

struct InputBlock {
    const float* interleaved = nullptr;  // frames x channels
    unsigned long frames = 0;
    int channels = 1;
    double rate = 44100.0;                // the stream's nominal rate
    double adc_time = 0.0;                // PortAudio's inputBufferAdcTime (0 when unknown)
};

using InputCallback = std::function<void(const InputBlock&)>;

class InputStream {
public:
    InputStream();
    ~InputStream();  // closes the stream
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Opens and starts a stream on `device_index` (absent: PortAudio's default input) with the
    // device's default rate truncated to an integer (44100 when it gives none) and all of its
    // input channels (at least 1), `frames_per_block` frames per callback.
    // Returns an error text on failure (PortAudio's own text where it has one).
    std::optional<std::string> open(std::optional<int> device_index, unsigned long frames_per_block,
                                    InputCallback callback);
    void close();
    bool is_open() const;
    // Nothing while the stream runs; once it has stopped by itself (its device gone, a host
    // error), why.
    std::optional<std::string> failure() const;
    double rate() const;
    int channels() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ritmora::audio
