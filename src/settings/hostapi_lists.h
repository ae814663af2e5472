#pragma once
// The host-API and device choices of the Audio Input and Click sections, the preferred host API,
// and the start-up check of the stored input device. The loopback endpoints form one more input
// host API, named audio::loopback_hostapi_name(), listed last when the facility lists any.
// Devices are identified by their exact name within a host API; the stored index is a cache.
// Thread contract: pure functions of one look at the sound card, any thread.

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "audio/device_catalog.h"
#include "config/config.h"

namespace ritmora {

struct HostApiEntry {
    std::optional<int> index;  // none for the loopback pseudo-API
    std::string name;
    bool operator==(const HostApiEntry&) const = default;
};

struct InputDeviceEntry {
    std::string name;
    int index = -1;  // -1 for a loopback endpoint
    bool loopback = false;
    int channels = 0;
    bool operator==(const InputDeviceEntry&) const = default;
};

struct OutputDeviceEntry {
    std::string name;
    int index = -1;
    bool operator==(const OutputDeviceEntry&) const = default;
};

// Host APIs with at least one input device, in PortAudio's order, then the loopback entry when
// the facility listed a loopback endpoint without failing.
std::vector<HostApiEntry> _list_hostapis_with_input(const audio::AudioSnapshot& pa, const audio::LoopbackList& lb);
// Host APIs with at least one output device, in PortAudio's order.
std::vector<HostApiEntry> _list_hostapis_with_output(const audio::AudioSnapshot& pa);
// The first host API named `preferred_name`, else the first whose name contains "WASAPI", else none.
std::optional<int> _preferred_hostapi_index(const audio::AudioSnapshot& pa, const std::string& preferred_name);

// The devices of one host-API entry, sorted by name without regard to case (stable).
std::vector<InputDeviceEntry> input_devices_for(const HostApiEntry& api, const audio::AudioSnapshot& pa,
                                                const audio::LoopbackList& lb);
std::vector<OutputDeviceEntry> output_devices_for(const HostApiEntry& api, const audio::AudioSnapshot& pa);
// An input device's choice: its name, ", " and its channel count.
QString input_choice_text(const InputDeviceEntry& d);

// Brings the four input fields in line with the devices present (in memory only).
void validate_saved_device(Config& cfg, const audio::AudioSnapshot& pa, const audio::LoopbackList& lb);

}  // namespace ritmora
