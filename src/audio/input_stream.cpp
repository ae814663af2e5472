/*
 * Opens an audio input, feeds its blocks to the caller's callback and tears it down again. Opening
 * picks the device, its rate and its channel count, then tries the sound server's own capture for
 * the server's ALSA devices and falls back to a PortAudio stream. On both routes before_start runs
 * before the capture starts. The state sits in one Impl that on_block reads from PortAudio's
 * thread, so callback, rate and channels are written before the start, and the callback is cleared
 * after the stop.
 */
#include "audio/input_stream.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <portaudio.h>

#include "audio/portaudio_system.h"
#include "audio/server_capture.h"

namespace ritmora::audio {

namespace {

constexpr double FALLBACK_RATE_HZ = 44100.0;  // for a device that gives no default rate

}  // namespace

bool is_sound_server_device(const std::string& device_name, bool alsa_host) {
    // The names lead to the sound server under ALSA alone, so a device called "default" of another
    // host API gives false.
    if (!alsa_host) return false;
    for (const char* n : SOUND_SERVER_DEVICES)
        if (device_name == n) return true;
    return false;
}

int stream_channel_count(const std::string& device_name, bool alsa_host, int max_input_channels, int server_channels) {
    const int all = std::max(1, max_input_channels);
    if (!is_sound_server_device(device_name, alsa_host)) return all;
    // A "pulse" device that reports 32 channels opens with min(32, 2) = 2, and one that reports 1
    // stays at 1. A hardware device with 8 has already returned 8.
    return std::min(all, server_channels > 0 ? server_channels : SOUND_SERVER_CHANNELS);
}

// At most one of `stream` and `server` is set, and neither while closed. PortAudio holds this
// object's address as user data, so it must stay in place until the stream is closed.
struct InputStream::Impl {
    std::optional<PortAudioSession> session;  // keeps PortAudio up while the stream exists
    PaStream* stream = nullptr;
    std::unique_ptr<ServerCapture> server;  // instead of `stream` for the sound server's devices
    InputCallback callback;                 // set before the stream starts, cleared after it stopped
    double rate = 0.0;
    int channels = 0;

    static int on_block(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags flags, void* user);
};

// PortAudio's callback thread. Status flags are passed on; the analysis does not act on them.
int InputStream::Impl::on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                                PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Both returns give paContinue, so neither an empty block nor a throwing callback ends the
    // stream.
    if (!input || frames == 0) return paContinue;
    InputBlock block;
    block.interleaved = static_cast<const float*>(input);
    block.frames = frames;
    block.channels = self->channels;
    block.rate = self->rate;
    block.adc_time = time ? time->inputBufferAdcTime : 0.0;
    block.input_overflow = (flags & paInputOverflow) != 0;
    try {
        self->callback(block);
    } catch (...) {
        // An exception must not unwind through PortAudio's C frames; the block is dropped.
    }
    return paContinue;
}

InputStream::InputStream() : impl_(std::make_unique<Impl>()) {}

InputStream::~InputStream() { close(); }

std::optional<std::string> InputStream::open(std::optional<int> device_index, unsigned long frames_per_block,
                                             InputCallback callback, BeforeStart before_start) {
    // An earlier stream is closed first and stays closed even when this open fails.
    close();
    if (!callback) return "No audio callback given";
    if (frames_per_block == 0) return "Invalid block size: 0 frames";

    // The session comes before the device queries below, which need PortAudio initialised.
    impl_->session.emplace();
    if (!impl_->session->ok()) {
        std::string err = impl_->session->error();
        impl_->session.reset();
        return err;
    }
    // Ends the session of a failed open. The text is built before the call, so PortAudio can still
    // be asked for it.
    auto fail = [this](std::string text) -> std::optional<std::string> {
        impl_->session.reset();
        return text;
    };

    PaDeviceIndex dev = device_index ? static_cast<PaDeviceIndex>(*device_index) : Pa_GetDefaultInputDevice();
    if (!device_index && dev == paNoDevice)
        return fail(pa_error_text(paInvalidDevice) + ": no default audio input device");
    // An index outside the list gives null and the error below; with 4 devices, 0 to 3 pass.
    const PaDeviceInfo* info = dev >= 0 && dev < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(dev) : nullptr;
    if (!info) return fail(pa_error_text(paInvalidDevice) + ": no audio device with index " + std::to_string(dev));

    // A default of 44100.7 becomes 44100.
    double rate = info->defaultSampleRate > 0.0 ? std::trunc(info->defaultSampleRate) : FALLBACK_RATE_HZ;
    const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
    const bool alsa = host && host->type == paALSA;
    int channels = stream_channel_count(info->name ? info->name : "", alsa, info->maxInputChannels);

    // The sound server's devices record on the server's own interface when it answers; through
    // PortAudio (the server's ALSA plugin) when it does not.
    if (is_sound_server_device(info->name ? info->name : "", alsa)) {
        std::string why_not;
        // The callback is passed without a move, because the PortAudio route below needs it when
        // no server answers.
        if (auto server = connect_server_capture(rate, channels, frames_per_block, callback, &why_not)) {
            if (before_start) {
                try {
                    before_start(rate, channels);
                } catch (const std::exception& e) {
                    return fail(e.what());
                }
            }
            impl_->rate = rate;
            impl_->channels = channels;
            server->start();
            impl_->server = std::move(server);
            return std::nullopt;
        }
    }

    PaStreamParameters in{};
    in.device = dev;
    in.channelCount = channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = info->defaultLowInputLatency;
    in.hostApiSpecificStreamInfo = nullptr;

    // These are in place before the start, since on_block reads them from another thread without a
    // lock.
    impl_->callback = std::move(callback);
    impl_->rate = rate;
    impl_->channels = channels;
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, &in, nullptr, rate, frames_per_block, paClipOff, &Impl::on_block, impl_.get());
    if (err != paNoError) {
        impl_->callback = nullptr;
        return fail(pa_error_text(err));
    }
    // The rate PortAudio really opened replaces the requested one before before_start and on_block
    // see it.
    if (const PaStreamInfo* si = Pa_GetStreamInfo(stream); si && si->sampleRate > 0.0) impl_->rate = si->sampleRate;
    if (before_start) {
        try {
            before_start(impl_->rate, impl_->channels);
        } catch (const std::exception& e) {
            // The stream is closed before fail() ends the session it belongs to.
            Pa_CloseStream(stream);
            impl_->callback = nullptr;
            return fail(e.what());
        }
    }
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        std::string text = pa_error_text(err);
        Pa_CloseStream(stream);
        impl_->callback = nullptr;
        return fail(text);
    }
    // Stored after a successful start, so is_open() is false for a stream that never ran.
    impl_->stream = stream;
    return std::nullopt;
}

void InputStream::close() {
    impl_->server.reset();  // returns once its callback has finished for good
    if (impl_->stream) {
        Pa_StopStream(impl_->stream);  // returns once the callback has finished for good
        Pa_CloseStream(impl_->stream);
        impl_->stream = nullptr;
    }
    // Cleared after both kinds of capture have stopped, since a running block would still call it.
    // The session goes last because stopping and closing need PortAudio. rate and channels keep
    // their last values.
    impl_->callback = nullptr;
    impl_->session.reset();
}

// Stays true for a stream that ended by itself, until close(); failure() tells the two apart.
bool InputStream::is_open() const { return impl_->stream != nullptr || impl_->server != nullptr; }

std::optional<std::string> InputStream::failure() const {
    if (impl_->server) return impl_->server->failure();
    if (!impl_->stream) return std::nullopt;
    // 1 means running, 0 stopped, and a negative value is a PortAudio error code.
    const PaError active = Pa_IsStreamActive(impl_->stream);
    if (active == 1) return std::nullopt;
    if (active == 0) return std::string("the input stream ended (the device or its sound server went away)");
    return pa_error_text(active);
}

double InputStream::rate() const { return impl_->rate; }

int InputStream::channels() const { return impl_->channels; }

bool InputStream::through_server() const { return impl_->server != nullptr; }

}  // namespace ritmora::audio
