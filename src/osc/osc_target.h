#pragma once
// One OSC target object read once into what the sender needs: label, address, which messages it
// wants and their encoded addresses, and its BPM mapping.
// Thread contract: built on the UI thread; afterwards read-only, shared by every sending thread.
//
// Reading rules for the target's keys: a flag is a boolean, or a number (non-zero is true);
// anything else counts as missing. An address is a string starting with '/'. A missing key takes
// its default; a key of the wrong type makes that message impossible to build.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "osc/osc_message.h"

namespace ritmora {

enum class OscKind { beat, bar, bpm, resync, conf };
inline constexpr int OSC_KIND_COUNT = 5;

// Wait before a failed TCP target is tried again, in seconds.
inline constexpr double TCP_RETRY_SECS = 15.0;

// Default range of the BPM mapping into 0..1, in BPM.
inline constexpr double BPM_NORM_MIN_DEFAULT = 20.0;
inline constexpr double BPM_NORM_MAX_DEFAULT = 500.0;

// The target's trimmed name, else its "ip", else "—" when it has no "ip" key.
std::string target_label(const Json& target);

bool target_enabled(const Json& target);  // "enabled", missing: true
bool target_is_tcp(const Json& target);   // "protocol" is exactly "tcp"
// "port" as a whole number 1..65535 (8000 or 8000.0), else nothing.
std::optional<int> target_port(const Json& target);
// "ip" when it is a string, else nothing.
std::optional<std::string> target_host(const Json& target);

struct TargetPlan {
    std::string label;
    std::array<bool, OSC_KIND_COUNT> wanted{};
    // Address and type tag of each message; empty when it cannot be built.
    std::array<std::vector<unsigned char>, OSC_KIND_COUNT> prefix;
    bool normalize = false;
    std::optional<double> norm_lo, norm_hi;  // nothing: not a number
    // "beat_offset_ms" in seconds, limited to the allowed range: /beat and /beat/bar of this
    // target go out this long after (negative: before) the beat. Missing or not a number: 0.
    double beat_offset_s = 0.0;

    static TargetPlan from(const Json& target);

    bool wants(OscKind k) const { return wanted[static_cast<int>(k)]; }
    const std::vector<unsigned char>& prefix_of(OscKind k) const { return prefix[static_cast<int>(k)]; }
    // The BPM as this target receives it: as is, or mapped into 0..1 and clamped. Nothing when
    // the mapping cannot be computed (max equal to min, bounds not numbers) or the result does
    // not fit a float32.
    std::optional<float> bpm_value(double bpm) const;
};

// Whether a kind of message calls on_send after it went out.
bool osc_kind_notifies(OscKind k);

}  // namespace ritmora
