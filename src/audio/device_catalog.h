#pragma once
// One look at the sound card: PortAudio's host APIs and devices, and the loopback facility's
// capture endpoints, for the device choices and the start-up check of the stored device.
// Thread contract: UI thread (PortAudio's enumeration is serialised by PortAudioSession).

#include <memory>
#include <vector>

#include "audio/loopback.h"
#include "audio/portaudio_system.h"

namespace ritmora::audio {

struct AudioSnapshot {
    std::vector<HostApiInfo> hostapis;  // PortAudio's order
    std::vector<DeviceInfo> devices;    // index order
    // False when the enumeration failed: the lists hold what was read before the failure.
    bool complete = true;
};

struct LoopbackList {
    std::vector<LoopbackEndpoint> endpoints;
    bool ok = true;  // false when the facility failed; endpoints holds those listed before
};

class DeviceCatalog {
public:
    virtual ~DeviceCatalog() = default;
    virtual AudioSnapshot snapshot() = 0;
    virtual LoopbackList loopback_endpoints() = 0;
};

// PortAudio and the system's loopback facility.
std::unique_ptr<DeviceCatalog> make_system_catalog();

}  // namespace ritmora::audio
