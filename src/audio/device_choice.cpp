/*
 * Matches device names against enumerated lists, with the first match winning throughout. The host
 * API index found by the first function is meant to feed the output lookup; the loopback functions
 * work on endpoints and leave name matching to the known_as callback.
 */
#include "audio/device_choice.h"

namespace ritmora::audio {

std::optional<int> preferred_hostapi_index(const std::vector<HostApiInfo>& hostapis,
                                           const std::string& preferred_name) {
    // An empty or unmatched name falls through to the WASAPI search.
    if (!preferred_name.empty())
        for (const HostApiInfo& h : hostapis)
            if (h.name == preferred_name) return h.index;
    for (const HostApiInfo& h : hostapis)
        if (h.name.find("WASAPI") != std::string::npos) return h.index;
    return std::nullopt;
}

std::optional<int> resolve_output_device(const std::vector<DeviceInfo>& devices, std::optional<int> preferred_hostapi,
                                         const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::optional<int> any;
    for (const DeviceInfo& d : devices) {
        if (d.max_output_channels < 1 || d.name != name) continue;
        if (!preferred_hostapi || d.hostapi == *preferred_hostapi) return d.index;
        // Remembers the first match on another host API while the search goes on. With "Speakers"
        // on APIs 0 and 2 and 2 preferred, the entry on 0 is kept but the one on 2 is returned.
        if (!any) any = d.index;
    }
    return any;
}

// The result points into `capture`, so it is valid only while that vector is unchanged.
const LoopbackEndpoint* loopback_of_output(const std::vector<LoopbackEndpoint>& capture, const std::string& device_name,
                                           const EndpointNames& known_as) {
    if (device_name.empty()) return nullptr;
    for (const LoopbackEndpoint& e : capture)
        if (e.is_loopback && known_as(e, device_name)) return &e;
    return nullptr;
}

bool output_conflicts_with_loopback(const std::vector<LoopbackEndpoint>& capture,
                                    const std::vector<LoopbackEndpoint>& outputs, const std::string& click_name,
                                    const std::string& loopback_name, const EndpointNames& known_as) {
    if (click_name.empty() || loopback_name.empty()) return false;
    const LoopbackEndpoint* captured = nullptr;
    for (const LoopbackEndpoint& e : capture)
        if (e.is_loopback && e.name == loopback_name) {
            captured = &e;
            break;
        }
    const LoopbackEndpoint* played = nullptr;
    for (const LoopbackEndpoint& e : outputs)
        if (known_as(e, click_name)) {
            played = &e;
            break;
        }
    // Identifiers decide, since the two names come from different enumerations. An endpoint that
    // was not found counts as no conflict.
    return captured && played && captured->id == played->id;
}

}  // namespace ritmora::audio
