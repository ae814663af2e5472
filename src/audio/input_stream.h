#pragma once
// An input stream delivering blocks of 32-bit float frames to a callback: PortAudio's, or for the
// sound server's ALSA devices the server's own interface (server_capture.h) when it answers.
// Thread contract: open/close on one thread (the engine thread); the callback runs on
// PortAudio's callback thread (or the server capture's thread) and must not block.

#include <memory>
#include <optional>
#include <string>

#include "audio/input_block.h"

namespace ritmora::audio {

// ALSA devices of PortAudio that lead to the desktop's sound server rather than to hardware.
inline constexpr const char* SOUND_SERVER_DEVICES[] = {"default", "pulse", "sysdefault", "pipewire"};
inline constexpr int SOUND_SERVER_CHANNELS = 2;  // what the sound server records, whatever the plugin reports
bool is_sound_server_device(const std::string& device_name, bool alsa_host);

// The channels a stream opens: all of a hardware device's input channels (at least 1); a sound
// server's own channel count for its ALSA devices, which report up to 32 and would up-mix.
// server_channels: the sound server's count when known (0: SOUND_SERVER_CHANNELS).
int stream_channel_count(const std::string& device_name, bool alsa_host, int max_input_channels,
                         int server_channels = 0);

class InputStream {
public:
    InputStream();
    ~InputStream();  // closes the stream
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Opens and starts a stream on `device_index` (absent: PortAudio's default input) with the
    // device's default rate truncated to an integer (44100 when it gives none) and
    // stream_channel_count channels, `frames_per_block` frames per callback; before_start (when
    // set) runs between opening and starting. A sound server's device records the server's
    // default source, as the server's plugin does, when the server answers.
    // Returns an error text on failure (PortAudio's own text where it has one).
    std::optional<std::string> open(std::optional<int> device_index, unsigned long frames_per_block,
                                    InputCallback callback, BeforeStart before_start = {});
    void close();
    bool is_open() const;
    // Nothing while the stream runs; once it has stopped by itself (its device gone, a host
    // error), why.
    std::optional<std::string> failure() const;
    double rate() const;
    int channels() const;
    // True while the stream records on the sound server's own interface rather than PortAudio.
    bool through_server() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ritmora::audio
