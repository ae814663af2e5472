// Systems without a loopback capture facility: no endpoints, nothing to open.
#ifndef _WIN32

#include "audio/loopback.h"

namespace ritmora::audio {

namespace {

class NullLoopback final : public LoopbackFacility {
public:
    std::vector<LoopbackEndpoint> capture_endpoints(LoopbackError*) override { return {}; }
    std::vector<LoopbackEndpoint> output_endpoints(LoopbackError*) override { return {}; }
    std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint&, int, LoopbackError* err) override {
        if (err) *err = {"RuntimeError", "Loopback capture is only available on Windows."};
        return nullptr;
    }
};

}  // namespace

std::unique_ptr<LoopbackFacility> make_system_loopback() { return std::make_unique<NullLoopback>(); }

}  // namespace ritmora::audio

#endif  // !_WIN32
