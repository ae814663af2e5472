#pragma once
// The test click as heard back through a loopback capture: where it starts in a window of the
// capture, whether the sound there is the click at all, and the latency settled from several
// test clicks.
// Thread contract: pure functions, any thread.

#include <cstddef>
#include <optional>
#include <vector>

namespace ritmora {

struct EchoRules {
    double floor = 0.02;          // absolute floor of the detection threshold (full scale 1.0)
    double peak_fraction = 0.3;   // threshold as a share of the window's peak
    double min_likeness = 0.8;    // the sound at the onset against the click's waveform (cosine, 0..1)
    std::size_t max_lead = 8;     // samples of the click's start that may lie under the threshold
    std::size_t min_overlap = 4;  // a click cut off by the window's end: at least 1/min_overlap of it
};

// What one window of the capture holds after its trigger.
struct Echo {
    enum class Kind {
        Silent,    // nothing over the threshold
        Click,     // the click, starting at `onset`
        NotClick,  // sound over the threshold that is not the click (music, noise)
    };
    Kind kind = Kind::Silent;
    std::size_t onset = 0;  // the first sample over the threshold
    double likeness = 0.0;
};

// Looks for `click` (the waveform played, unscaled) in `mono`: the first sample whose absolute
// value exceeds the larger of the floor and the peak fraction of the window's peak, accepted when
// the sound starting up to max_lead samples before it matches the click's shape.
Echo find_echo(const std::vector<double>& mono, const std::vector<float>& click, const EchoRules& rules = {});

// The latency settled from the measurements of several test clicks: their median, when at least
// `min_heard` of them were heard; none otherwise.
std::optional<double> settled_latency(std::vector<double> heard, std::size_t min_heard);

}  // namespace ritmora
