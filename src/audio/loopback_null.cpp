// Systems without a loopback capture facility (no Windows, no sound server library): no
// endpoints, nothing to open.
#if !defined(_WIN32) && !defined(RITMORA_HAVE_PULSE)

#include "audio/loopback.h"

namespace ritmora::audio {

namespace {

class NullLoopback final : public LoopbackFacility {
public:
    std::vector<LoopbackEndpoint> capture_endpoints(LoopbackError*) override { return {}; }
    std::vector<LoopbackEndpoint> output_endpoints(LoopbackError*) override { return {}; }
    std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint&, int, LoopbackError* err) override {
        if (err) *err = {"RuntimeError", "Loopback capture is not available on this system."};
        return nullptr;
    }
};

}  // namespace

std::unique_ptr<LoopbackFacility> make_system_loopback() { return std::make_unique<NullLoopback>(); }

}  // namespace ritmora::audio

#endif  // !_WIN32 && !RITMORA_HAVE_PULSE
