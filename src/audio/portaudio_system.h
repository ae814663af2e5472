#pragma once
// Process-wide PortAudio initialisation and device queries.
// Thread contract: any thread; initialisation is reference-counted and serialised internally.

#include <optional>
#include <string>
#include <vector>

namespace ritmora::audio {

struct DeviceInfo {
    int index = -1;
    std::string name;
    int hostapi = -1;
    std::string hostapi_name;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_samplerate = 0.0;
};

struct HostApiInfo {
    int index = -1;
    std::string name;
};

// Holds PortAudio initialised for its lifetime. Pa_Initialize's ALSA/JACK chatter on stderr is
// silenced. ok() is false (and error() says why) when PortAudio could not be initialised.
class PortAudioSession {
public:
    PortAudioSession();
    ~PortAudioSession();
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    bool ok_ = false;
    std::string error_;
};

// Needs a live PortAudioSession.
std::vector<DeviceInfo> list_devices();
std::vector<HostApiInfo> list_hostapis();
std::optional<DeviceInfo> device_info(int index);
std::optional<int> default_input_device();
std::optional<int> default_output_device();

// PortAudio's text for an error code; for a host error, the host's own text after it.
std::string pa_error_text(int pa_error);

}  // namespace ritmora::audio
