#pragma once
// Choosing a device by name among PortAudio's host APIs, and telling whether an output device is
// the loopback endpoint being captured. Pure functions over enumerations.
// Thread contract: any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/loopback.h"
#include "audio/portaudio_system.h"

namespace ritmora::audio {

// The host API named exactly `preferred_name`; else the first whose name contains "WASAPI";
// else none (a device of the wanted name is then taken from any host API).
std::optional<int> preferred_hostapi_index(const std::vector<HostApiInfo>& hostapis, const std::string& preferred_name);

// The first device with output channels named exactly `name` on `preferred_hostapi` (any host
// API when there is none), else the first such device on any host API, else none.
std::optional<int> resolve_output_device(const std::vector<DeviceInfo>& devices, std::optional<int> preferred_hostapi,
                                         const std::string& name);

// Whether a PortAudio device name names an endpoint (LoopbackFacility::known_as).
using EndpointNames = std::function<bool(const LoopbackEndpoint&, const std::string& device_name)>;

// The first loopback endpoint that captures what the output device `device_name` plays.
const LoopbackEndpoint* loopback_of_output(const std::vector<LoopbackEndpoint>& capture, const std::string& device_name,
                                           const EndpointNames& known_as);

// True when the output device `click_name` is the endpoint whose loopback `loopback_name` is
// captured: the first loopback endpoint named `loopback_name` and the first output endpoint known
// as `click_name` are both there and have the same identifier. False when either name is empty.
bool output_conflicts_with_loopback(const std::vector<LoopbackEndpoint>& capture,
                                    const std::vector<LoopbackEndpoint>& outputs, const std::string& click_name,
                                    const std::string& loopback_name, const EndpointNames& known_as);

}  // namespace ritmora::audio
