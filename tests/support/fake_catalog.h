#pragma once
// A sound card described by hand: host APIs, devices and loopback endpoints for the device
// choices and the start-up check.

#include <string>
#include <utility>

#include "audio/device_catalog.h"

namespace ritmora::test {

class FakeCatalog final : public audio::DeviceCatalog {
public:
    audio::AudioSnapshot pa;
    audio::LoopbackList lb;
    int snapshots = 0;

    audio::AudioSnapshot snapshot() override {
        ++snapshots;
        return pa;
    }
    audio::LoopbackList loopback_endpoints() override { return lb; }

    FakeCatalog& api(int index, std::string name) {
        pa.hostapis.push_back({index, std::move(name)});
        return *this;
    }
    // A device of host API `api` with `in` input and `out` output channels; its index is its position.
    FakeCatalog& device(std::string name, int api, int in, int out) {
        audio::DeviceInfo d;
        d.index = static_cast<int>(pa.devices.size());
        d.name = std::move(name);
        d.hostapi = api;
        for (const audio::HostApiInfo& h : pa.hostapis)
            if (h.index == api) d.hostapi_name = h.name;
        d.max_input_channels = in;
        d.max_output_channels = out;
        pa.devices.push_back(std::move(d));
        return *this;
    }
    FakeCatalog& loopback(std::string name, bool is_loopback = true, int channels = 2) {
        lb.endpoints.push_back({std::move(name), is_loopback, channels, "id"});
        return *this;
    }
};

}  // namespace ritmora::test
