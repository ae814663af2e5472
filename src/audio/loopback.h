#pragma once
// The loopback capture facility: records what an output device plays (WASAPI on Windows, the
// sound server's sink monitors on Linux). Other systems get a facility that lists no endpoints.
// Thread contract: a facility and its recorders are used from one thread (the engine thread, or
// the UI thread for the click). Every call returns within a few seconds, also when the system
// service behind it is missing, stalls or goes away.

#include <memory>
#include <string>
#include <vector>

namespace ritmora::audio {

struct LoopbackEndpoint {
    std::string name;
    bool is_loopback = false;
    int channels = 0;
    std::string id;
};

// A failure of the facility: kind is a short class name ("RuntimeError", "OSError", ...).
struct LoopbackError {
    std::string kind;
    std::string text;
};

class LoopbackRecorder {
public:
    virtual ~LoopbackRecorder() = default;
    // Blocks until `frames` frames are there; writes frames x channels() floats.
    // Returns false and fills *err on failure.
    virtual bool read(float* interleaved, unsigned long frames, LoopbackError* err) = 0;
    virtual int channels() const = 0;
};

class LoopbackFacility {
public:
    virtual ~LoopbackFacility() = default;
    // Capture endpoints, the loopback endpoints of output devices included.
    virtual std::vector<LoopbackEndpoint> capture_endpoints(LoopbackError* err) = 0;
    virtual std::vector<LoopbackEndpoint> output_endpoints(LoopbackError* err) = 0;
    // Opens a recorder on an endpoint at `rate` with all of its channels; null and *err on failure.
    virtual std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint& ep, int rate, LoopbackError* err) = 0;
    // Whether `device_name`, a name from PortAudio's device list, is a name of `ep`: its own, or
    // another one the system gives it (on Linux the sink's own name, which an ALSA device of the
    // sound server carries). Knows the endpoints of this facility's last listing.
    virtual bool known_as(const LoopbackEndpoint& ep, const std::string& device_name) const {
        return ep.name == device_name;
    }
    // Per-thread set-up and tear-down (COM on Windows); no-ops elsewhere.
    virtual bool thread_init(LoopbackError* err) {
        (void)err;
        return true;
    }
    virtual void thread_exit() {}
};

// The system's facility (WASAPI on Windows, the sound server on Linux, none elsewhere).
std::unique_ptr<LoopbackFacility> make_system_loopback();

// The pseudo host-API name under which the device lists show the facility's endpoints.
inline const char* loopback_hostapi_name() {
#ifdef _WIN32
    return "Loopback (WASAPI)";
#else
    return "Loopback (PulseAudio)";
#endif
}

}  // namespace ritmora::audio
