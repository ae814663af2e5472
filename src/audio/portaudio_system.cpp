#include "audio/portaudio_system.h"

#include <cstring>
#include <mutex>

#include <portaudio.h>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#ifdef RITMORA_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace ritmora::audio {

namespace {

std::mutex g_pa_mutex;
int g_pa_refs = 0;  // guarded by g_pa_mutex

#ifdef RITMORA_HAVE_ALSA
// alsa-lib reports every PCM it probes and cannot open (dozens at start-up); none of it is an error
// of ours: PortAudio's own return codes say what failed.
void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// PortAudio's ALSA back-end aborts the process (a failed assertion in its device scan) when the
// ALSA configuration has neither a "default" nor a "dmix" PCM, as with an empty or hand-made
// configuration file. The standard configuration always has both; without them PortAudio is not
// started at all.
bool alsa_config_lacks_default_pcm() {
    if (snd_config_update() < 0 || !snd_config) return false;  // PortAudio reports this itself
    snd_config_t* pcms = nullptr;
    if (snd_config_search(snd_config, "pcm", &pcms) < 0) return true;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, pcms) {
        const char* id = nullptr;
        if (snd_config_get_id(snd_config_iterator_entry(i), &id) >= 0 && id &&
            (std::strcmp(id, "default") == 0 || std::strcmp(id, "dmix") == 0))
            return false;
    }
    return true;
}
#endif

#ifndef _WIN32
void drop_jack_message(const char*) {}
#endif

// Silences the sound back-ends' chatter on stderr while PortAudio probes them. libjack is there
// when PortAudio was built with its JACK host API; it is looked up, not linked, so a PortAudio
// without JACK works the same.
void silence_backends() {
#ifdef RITMORA_HAVE_ALSA
    snd_lib_error_set_handler(&drop_alsa_message);
#endif
#ifndef _WIN32
    using JackHookSetter = void (*)(void (*)(const char*));
    for (const char* setter : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* sym = dlsym(RTLD_DEFAULT, setter)) reinterpret_cast<JackHookSetter>(sym)(&drop_jack_message);
    }
#endif
}

DeviceInfo to_device_info(int index, const PaDeviceInfo& d) {
    DeviceInfo info;
    info.index = index;
    info.name = d.name ? d.name : "";
    info.hostapi = d.hostApi;
    if (const PaHostApiInfo* h = Pa_GetHostApiInfo(d.hostApi); h && h->name) info.hostapi_name = h->name;
    info.max_input_channels = d.maxInputChannels;
    info.max_output_channels = d.maxOutputChannels;
    info.default_samplerate = d.defaultSampleRate;
    return info;
}

}  // namespace

std::string pa_error_text(int pa_error) {
    std::string text = Pa_GetErrorText(static_cast<PaError>(pa_error));
    if (pa_error == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText) text += std::string(": ") + host->errorText;
    }
    return text;
}

PortAudioSession::PortAudioSession() {
    std::lock_guard lock(g_pa_mutex);
    if (g_pa_refs == 0) {
        silence_backends();
#ifdef RITMORA_HAVE_ALSA
        if (alsa_config_lacks_default_pcm()) {
            error_ = "No audio devices: the ALSA configuration defines no \"default\" device";
            return;
        }
#endif
        PaError err = Pa_Initialize();
        if (err != paNoError) {
            error_ = "PortAudio could not be initialised: " + pa_error_text(err);
            return;
        }
    }
    ++g_pa_refs;
    ok_ = true;
}

PortAudioSession::~PortAudioSession() {
    if (!ok_) return;
    std::lock_guard lock(g_pa_mutex);
    if (--g_pa_refs == 0) Pa_Terminate();
}

std::vector<DeviceInfo> list_devices() {
    std::vector<DeviceInfo> out;
    int n = Pa_GetDeviceCount();  // negative when PortAudio is not initialised
    for (int i = 0; i < n; ++i) {
        if (const PaDeviceInfo* d = Pa_GetDeviceInfo(i)) out.push_back(to_device_info(i, *d));
    }
    return out;
}

std::vector<HostApiInfo> list_hostapis() {
    std::vector<HostApiInfo> out;
    int n = Pa_GetHostApiCount();
    for (int i = 0; i < n; ++i) {
        if (const PaHostApiInfo* h = Pa_GetHostApiInfo(i)) out.push_back({i, h->name ? h->name : ""});
    }
    return out;
}

std::optional<DeviceInfo> device_info(int index) {
    if (index < 0 || index >= Pa_GetDeviceCount()) return std::nullopt;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(index);
    if (!d) return std::nullopt;
    return to_device_info(index, *d);
}

std::optional<int> default_input_device() {
    PaDeviceIndex i = Pa_GetDefaultInputDevice();
    if (i == paNoDevice || i < 0) return std::nullopt;
    return i;
}

std::optional<int> default_output_device() {
    PaDeviceIndex i = Pa_GetDefaultOutputDevice();
    if (i == paNoDevice || i < 0) return std::nullopt;
    return i;
}

}  // namespace ritmora::audio
