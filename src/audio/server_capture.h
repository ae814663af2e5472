#pragma once
// Records the desktop sound server's default input on its own interface (PulseAudio, and
// PipeWire through its PulseAudio server) instead of through the server's ALSA plugin: one thread
// that wakes once per fragment and reads once per block, where the plugin and PortAudio wake two
// threads several times.
// Thread contract: connect, start, failure and the destructor on one thread (the engine thread);
// the callback on the capture's own thread, which must not block.

#include <memory>
#include <optional>
#include <string>

#include "audio/input_block.h"

namespace ritmora::audio {

class ServerCapture {
public:
    virtual ~ServerCapture() = default;  // stops the thread: no callback runs once it returns
    // Starts delivering blocks (once).
    virtual void start() = 0;
    // Nothing while the recording runs; once the server has ended it, why.
    virtual std::optional<std::string> failure() const = 0;
};

// Connects to the server and sets up a recording of its default source at `rate` with
// `channels` channels in blocks of `frames_per_block` frames, not yet started. Null (and *error)
// when there is no server to reach, it refuses the stream or does not answer within a few
// seconds; also where the build has no client library for it.
std::unique_ptr<ServerCapture> connect_server_capture(double rate, int channels, unsigned long frames_per_block,
                                                      InputCallback callback, std::string* error);

}  // namespace ritmora::audio
