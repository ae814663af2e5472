// Any JSON value as an OSC target (and any array as the target list): reading it never fails,
// every message it can build is a well-formed OSC message, the BPM mapping gives a finite float.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "config/config.h"
#include "osc/osc_target.h"

using namespace ritmora;

namespace {

void check_target(const Json& t) {
    (void)target_enabled(t);
    (void)target_is_tcp(t);
    if (auto p = target_port(t); p && (*p < 1 || *p > 65535)) std::abort();
    (void)target_host(t);
    const TargetPlan plan = TargetPlan::from(t);
    for (int k = 0; k < OSC_KIND_COUNT; ++k) {
        const std::vector<unsigned char>& pre = plan.prefix[static_cast<std::size_t>(k)];
        if (pre.empty()) continue;
        // Address and type tag, each NUL-terminated and padded to 4 bytes.
        if (pre.size() % 4 != 0 || pre[0] != '/') std::abort();
        const void* nul = std::memchr(pre.data(), 0, pre.size());
        if (!nul) std::abort();
    }
    for (double bpm : {0.0, 1.0, 120.0, 500.0, 1e9, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        if (auto v = plan.bpm_value(bpm); v && !std::isfinite(*v)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json j = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return 0;
    if (j.is_array())
        for (const Json& t : j) check_target(t);
    else
        check_target(j);
    return 0;
}
