#include "audio/device_catalog.h"

#include <portaudio.h>

namespace ritmora::audio {

namespace {

class SystemCatalog final : public DeviceCatalog {
public:
    AudioSnapshot snapshot() override {
        AudioSnapshot s;
        PortAudioSession session;
        if (!session.ok()) {
            s.complete = false;
            return s;
        }
        s.hostapis = list_hostapis();
        s.devices = list_devices();
        // A count PortAudio cannot give, or an entry it could not describe, is a failure.
        const int n_apis = Pa_GetHostApiCount();
        const int n_devices = Pa_GetDeviceCount();
        s.complete = n_apis >= 0 && n_devices >= 0 && static_cast<int>(s.hostapis.size()) == n_apis &&
                     static_cast<int>(s.devices.size()) == n_devices;
        return s;
    }

    LoopbackList loopback_endpoints() override {
        LoopbackList out;
        if (!facility_) facility_ = make_system_loopback();
        if (!facility_) {
            out.ok = false;
            return out;
        }
        // The UI thread may already have COM in another mode; the listing works in either.
        LoopbackError err;
        const bool own_init = facility_->thread_init(&err);
        err = {};
        out.endpoints = facility_->capture_endpoints(&err);
        out.ok = err.kind.empty() && err.text.empty();
        if (own_init) facility_->thread_exit();
        return out;
    }

private:
    std::unique_ptr<LoopbackFacility> facility_;
};

}  // namespace

std::unique_ptr<DeviceCatalog> make_system_catalog() { return std::make_unique<SystemCatalog>(); }

}  // namespace ritmora::audio
