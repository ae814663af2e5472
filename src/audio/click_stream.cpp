/*
 * Plays a ClickVoice through a PortAudio callback stream and watches that it keeps running. The
 * callback renders each block and bumps a counter; failure(), polled from the UI thread, compares
 * that counter with the last value it saw. open() must succeed before the stream is handed out,
 * and a half-opened one is cleaned up by open() or the destructor.
 */
#include "audio/click_stream.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include <portaudio.h>

#include "audio/portaudio_system.h"

namespace ritmora::audio {

namespace {

// A stream whose callback has not run for this long has stopped playing.
constexpr auto STALL_LIMIT = std::chrono::seconds(2);

class PaClickStream final : public ClickStream {
public:
    explicit PaClickStream(ClickVoice& voice) : voice_(voice) {}
    // The stream is closed in this body, while session_ and the atomics the callbacks use still
    // exist. A stop lets queued audio play out; a stream that has already finished is aborted
    // instead.
    ~PaClickStream() override {
        if (stream_) {
            if (finished_.load())
                Pa_AbortStream(stream_);
            else
                Pa_StopStream(stream_);
            Pa_CloseStream(stream_);
        }
    }

    bool open(int device_index, int rate, int channels, std::string* err) {
        if (!session_.ok()) {
            *err = session_.error();
            return false;
        }
        const PaDeviceInfo* info =
            device_index >= 0 && device_index < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(device_index) : nullptr;
        if (!info) {
            *err = pa_error_text(paInvalidDevice) + ": no audio device with index " + std::to_string(device_index);
            return false;
        }
        PaStreamParameters out{};
        out.device = device_index;
        out.channelCount = channels;
        out.sampleFormat = paFloat32;
        out.suggestedLatency = info->defaultLowOutputLatency;
        channels_ = channels;
        // The callback gets `this`, so the object must stay at one address while the stream is
        // open.
        PaError e = Pa_OpenStream(&stream_, nullptr, &out, rate, paFramesPerBufferUnspecified, paClipOff,
                                  &PaClickStream::on_block, this);
        if (e != paNoError) {
            // Null tells the destructor there is nothing to close.
            stream_ = nullptr;
            *err = pa_error_text(e);
            return false;
        }
        // PortAudio accepts this callback only while the stream is stopped, hence before the
        // start.
        Pa_SetStreamFinishedCallback(stream_, &PaClickStream::on_finished);
        e = Pa_StartStream(stream_);
        if (e != paNoError) {
            *err = pa_error_text(e);
            Pa_CloseStream(stream_);
            stream_ = nullptr;
            return false;
        }
        // Without stream info the latency stays 0.
        if (const PaStreamInfo* si = Pa_GetStreamInfo(stream_)) latency_ = si->outputLatency;
        // Starts the stall watch now, so the first block also has STALL_LIMIT to arrive.
        last_seen_ = blocks_.load();
        last_change_ = std::chrono::steady_clock::now();
        return true;
    }

    double output_latency() const override { return latency_; }

    // A stall is timed from the poll that last saw the counter move, not from the block itself.
    // With that poll at 10.0 s and no block since, a poll at 11.5 s still returns none and one at
    // 12.5 s reports the stall.
    std::optional<std::string> failure() override {
        if (finished_.load() || Pa_IsStreamActive(stream_) != 1) return std::string("The output stream has stopped.");
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t seen = blocks_.load();
        if (seen != last_seen_) {
            last_seen_ = seen;
            last_change_ = now;
        } else if (now - last_change_ > STALL_LIMIT) {
            return std::string("The output device stopped taking audio.");
        }
        return std::nullopt;
    }

private:
    static int on_block(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PaClickStream*>(user);
        self->voice_.render(static_cast<float*>(output), frames, self->channels_);
        // Relaxed is enough: the counter shows progress and publishes no other data.
        self->blocks_.fetch_add(1, std::memory_order_relaxed);
        return paContinue;
    }
    static void on_finished(void* user) { static_cast<PaClickStream*>(user)->finished_.store(true); }

    PortAudioSession session_;
    ClickVoice& voice_;
    PaStream* stream_ = nullptr;
    int channels_ = 1;
    double latency_ = 0.0;
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> blocks_{0};
    // UI thread: the stall watch.
    std::uint64_t last_seen_ = 0;
    std::chrono::steady_clock::time_point last_change_;
};

}  // namespace

std::unique_ptr<ClickStream> open_click_stream(int device_index, int rate, int channels, ClickVoice& voice,
                                               std::string* err) {
    // If open() fails, the unique_ptr destroys the stream object on return. The local string lets
    // callers pass a null err.
    auto s = std::make_unique<PaClickStream>(voice);
    std::string e;
    if (!s->open(device_index, rate, channels, &e)) {
        if (err) *err = e;
        return nullptr;
    }
    return s;
}

}  // namespace ritmora::audio
