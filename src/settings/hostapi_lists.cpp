/*
 * Turns one look at the sound card into the lists the settings offer, and matches the stored input
 * device against that same look. A host API is listed if at least one of its devices has channels
 * in the wanted direction; its entry then selects the devices to show. An entry without an index
 * stands for the loopback endpoints, and the device functions branch on that.
 */
#include "settings/hostapi_lists.h"

#include <algorithm>

#include "audio/device_choice.h"

namespace ritmora {

namespace {

// Goes through the host APIs on the outside and the devices on the inside, so the result keeps the
// host APIs' order and has no repeats however many devices match. Devices are tied to a host API
// by its index field, not by its position in the vector.
template <class Has>
std::vector<HostApiEntry> hostapis_with(const audio::AudioSnapshot& pa, Has has) {
    std::vector<HostApiEntry> out;
    for (const audio::HostApiInfo& h : pa.hostapis) {
        const bool any = std::any_of(pa.devices.begin(), pa.devices.end(),
                                     [&](const audio::DeviceInfo& d) { return d.hostapi == h.index && has(d); });
        if (any) out.push_back({h.index, h.name});
    }
    return out;
}

bool has_input(const audio::DeviceInfo& d) { return d.max_input_channels > 0; }
bool has_output(const audio::DeviceInfo& d) { return d.max_output_channels > 0; }

// Stable, so names that differ just in case, such as "Mic" and "mic", keep the order in which they
// were listed.
template <class Entry>
void sort_by_name(std::vector<Entry>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) {
        return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
    });
}

// A listing that failed counts as not containing the name, whatever endpoints it holds.
bool lists_loopback_named(const audio::LoopbackList& lb, const std::string& name) {
    return lb.ok && std::any_of(lb.endpoints.begin(), lb.endpoints.end(),
                                [&](const audio::LoopbackEndpoint& e) { return e.is_loopback && e.name == name; });
}

}  // namespace

std::vector<HostApiEntry> _list_hostapis_with_input(const audio::AudioSnapshot& pa, const audio::LoopbackList& lb) {
    std::vector<HostApiEntry> out = hostapis_with(pa, has_input);
    const bool any_loopback = std::any_of(lb.endpoints.begin(), lb.endpoints.end(),
                                          [](const audio::LoopbackEndpoint& e) { return e.is_loopback; });
    if (lb.ok && any_loopback) out.push_back({std::nullopt, audio::loopback_hostapi_name()});
    return out;
}

std::vector<HostApiEntry> _list_hostapis_with_output(const audio::AudioSnapshot& pa) {
    return hostapis_with(pa, has_output);
}

std::optional<int> _preferred_hostapi_index(const audio::AudioSnapshot& pa, const std::string& preferred_name) {
    return audio::preferred_hostapi_index(pa.hostapis, preferred_name);
}

std::vector<InputDeviceEntry> input_devices_for(const HostApiEntry& api, const audio::AudioSnapshot& pa,
                                                const audio::LoopbackList& lb) {
    std::vector<InputDeviceEntry> out;
    // The -1 marks an endpoint that has no device index; such an entry is found again by its name.
    if (!api.index) {
        for (const audio::LoopbackEndpoint& e : lb.endpoints)
            if (e.is_loopback) out.push_back({e.name, -1, true, e.channels});
    } else {
        for (const audio::DeviceInfo& d : pa.devices)
            if (has_input(d) && d.hostapi == *api.index) out.push_back({d.name, d.index, false, d.max_input_channels});
    }
    sort_by_name(out);
    return out;
}

std::vector<OutputDeviceEntry> output_devices_for(const HostApiEntry& api, const audio::AudioSnapshot& pa) {
    std::vector<OutputDeviceEntry> out;
    // The loopback entry has no outputs, and the comparison below needs an index to read.
    if (!api.index) return out;
    for (const audio::DeviceInfo& d : pa.devices)
        if (has_output(d) && d.hostapi == *api.index) out.push_back({d.name, d.index});
    sort_by_name(out);
    return out;
}

QString input_choice_text(const InputDeviceEntry& d) {
    return QString::fromStdString(d.name) + QStringLiteral(", ") + QString::number(d.channels);
}

// Loopback and ordinary devices are checked apart, since a loopback endpoint is known by name
// alone. For an ordinary device the name stays as stored and just the index is brought up to date.
void validate_saved_device(Config& cfg, const audio::AudioSnapshot& pa, const audio::LoopbackList& lb) {
    if (cfg.audio_loopback) {
        if (lists_loopback_named(lb, cfg.audio_device_name)) return;
        // The fields are cleared together, so no part of the vanished endpoint's choice stays
        // behind to be mistaken for an ordinary device.
        cfg.audio_loopback = false;
        cfg.audio_device_index.reset();
        cfg.audio_device_name.clear();
        cfg.audio_hostapi_name.clear();
        return;
    }
    const std::optional<int> h = _preferred_hostapi_index(pa, cfg.audio_hostapi_name);
    const audio::DeviceInfo* first = nullptr;
    for (const audio::DeviceInfo& d : pa.devices) {
        if (!has_input(d) || d.name != cfg.audio_device_name) continue;
        // Without a preferred host API the first input device of that name is taken, whichever API
        // it belongs to.
        if (!h || d.hostapi == *h) {
            cfg.audio_device_index = d.index;
            return;
        }
        // Remembers a same-named device under another host API as second choice. With "Mic" as
        // device 3 there and device 9 under the preferred API, 3 is noted here, but the loop goes
        // on and returns with 9.
        if (!first) first = &d;
    }
    // The walk did not reach its end: what it would have found is unknown.
    if (!pa.complete)
        cfg.audio_device_index.reset();
    else if (first)
        cfg.audio_device_index = first->index;
}

}  // namespace ritmora
