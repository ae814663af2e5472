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
    double rate = 44100.0;        // the stream's nominal rate
    double adc_time = 0.0;        // PortAudio's inputBufferAdcTime (0 when unknown)
    bool input_overflow = false;  // PortAudio lost input before this block
};

using InputCallback = std::function<void(const InputBlock&)>;
// Called once the stream is open, before it starts: its real rate and channel count.
using BeforeStart = std::function<void(double rate, int channels)>;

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
    // set) runs between opening and starting.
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ritmora::audio
