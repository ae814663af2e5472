#pragma once
// The click's PortAudio output stream: opened once when the click is turned on, silent between
// clicks, its callback rendering a ClickVoice.
// Thread contract: open, query and destroy on the UI thread; the callback runs on PortAudio's
// output thread and only calls ClickVoice::render and bumps an atomic block counter.

#include <memory>
#include <optional>
#include <string>

#include "audio/click_voice.h"

namespace ritmora::audio {

class ClickStream {
public:
    virtual ~ClickStream() = default;  // stops and closes, ignoring errors
    // Seconds, as the open stream reports its output latency.
    virtual double output_latency() const = 0;
    // Why the stream stopped playing by itself (a device or sound server that went away), or
    // none while it plays.
    virtual std::optional<std::string> failure() = 0;
};

// Opens and starts a stream on a PortAudio device with `rate` and `channels`, 32-bit float
// samples, PortAudio's own block size and the device's low output latency. `voice` must outlive
// the stream. Null and *err (PortAudio's text) on failure.
std::unique_ptr<ClickStream> open_click_stream(int device_index, int rate, int channels, ClickVoice& voice,
                                               std::string* err);

}  // namespace ritmora::audio
