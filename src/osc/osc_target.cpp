/*
 * Turns one JSON target into a TargetPlan, so that sending needs no JSON lookups or encoding. The
 * small readers at the top decide what a missing key and a wrong type mean; TargetPlan::from walks
 * the KINDS table with them and encodes each address through encode_prefix. After that the plan is
 * only read: the worker asks it for flags, prefixes and the mapped BPM.
 */
#include "osc/osc_target.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace ritmora {

namespace {

// The keys and defaults of one message kind, one row of KINDS.
struct KindKeys {
    const char* path_key;
    const char* default_path;  // nullptr: the key is required
    const char* flag_key;
    bool flag_default;
    bool notifies;
    OscArg type;
};

// Rows are found by casting OscKind to an index, so their order must stay that of the enum: beat,
// bar, bpm, resync, conf.
constexpr std::array<KindKeys, OSC_KIND_COUNT> KINDS{{
    {"beat_path", nullptr, "send_beat", true, true, OscArg::int32},
    {"bar_path", "/beat/bar", "send_bar", true, false, OscArg::int32},
    {"bpm_path", nullptr, "send_bpm", true, true, OscArg::float32},
    {"resync_path", "/resync", "send_resync", true, true, OscArg::int32},
    {"conf_path", "/ritmora/confidence", "send_conf", false, false, OscArg::float32},
}};

// missing is returned both for an absent key and for a value that is neither boolean nor number,
// such as the string "false".
bool read_flag(const Json& target, const char* key, bool missing) {
    auto it = target.find(key);
    if (it == target.end()) return missing;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    return missing;
}

// Unlike read_flag, this tells the two cases apart: an absent key gives the default, a value of
// the wrong type gives nothing.
std::optional<double> read_number(const Json& target, const char* key, double missing) {
    auto it = target.find(key);
    if (it == target.end()) return missing;
    if (!it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Length of the white space (as Python's str.isspace sees it) that starts at s[i], in bytes.
std::size_t space_at(const std::string& s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    // Reads 0 past the end, so a sequence cut off at the end of the string matches none of the
    // patterns.
    auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    if (c == 0xc2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xa0)) return 2;
    if (c == 0xe1 && byte(i + 1) == 0x9a && byte(i + 2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && byte(i + 1) == 0x80) {
        unsigned d = byte(i + 2);
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf)
            return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xe2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// The byte length of the white space that ends just before s[end], or 0.
std::size_t space_before(const std::string& s, std::size_t end) {
    // Tries each length and accepts it only if a space of just that length starts there. For the
    // three bytes e3 80 80, lengths 1 and 2 start on 80 and fail; length 3 matches.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len) return len;
    return 0;
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        std::size_t n = space_at(s, b);
        if (n == 0) break;
        b += n;
    }
    // Stops at b, so a string of nothing but white space becomes empty instead of running past its
    // start.
    while (e > b) {
        std::size_t n = space_before(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

}  // namespace

std::string target_label(const Json& target) {
    if (!target.is_object()) return "—";
    auto name = target.find("name");
    if (name != target.end() && name->is_string()) {
        std::string t = trim(name->get<std::string>());
        // A name of only white space falls through to "ip".
        if (!t.empty()) return t;
    }
    auto ip = target.find("ip");
    if (ip == target.end()) return "—";
    // An "ip" of another type is shown as its JSON text, so the target can still be recognised in
    // reports.
    return ip->is_string() ? ip->get<std::string>() : ip->dump();
}

bool target_enabled(const Json& target) { return read_flag(target, "enabled", true); }

bool target_is_tcp(const Json& target) {
    auto it = target.find("protocol");
    return it != target.end() && it->is_string() && it->get<std::string>() == "tcp";
}

std::optional<int> target_port(const Json& target) {
    auto it = target.find("port");
    if (it == target.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_integer()) {
        // An unsigned value above 65535 leaves -1 in place and is refused below; it is never cast,
        // which could wrap it into another number.
        std::int64_t v = -1;
        if (!it->is_number_unsigned())
            v = it->get<std::int64_t>();
        else if (it->get<std::uint64_t>() <= 65535u)
            v = static_cast<std::int64_t>(it->get<std::uint64_t>());
        if (v < 1 || v > 65535) return std::nullopt;
        return static_cast<int>(v);
    }
    double d = it->get<double>();
    // 8000.0 passes and 8000.5 does not. The range is checked before the cast, which is undefined
    // for values an int cannot hold.
    if (!std::isfinite(d) || d != std::floor(d) || d < 1.0 || d > 65535.0) return std::nullopt;
    return static_cast<int>(d);
}

std::optional<std::string> target_host(const Json& target) {
    auto it = target.find("ip");
    if (it == target.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool osc_kind_notifies(OscKind k) { return KINDS[static_cast<int>(k)].notifies; }

TargetPlan TargetPlan::from(const Json& target) {
    TargetPlan p;
    p.label = target_label(target);
    // The label is already set, so even a target that is no object can be named.
    if (!target.is_object()) return p;
    for (int k = 0; k < OSC_KIND_COUNT; ++k) {
        const KindKeys& keys = KINDS[k];
        // wanted and prefix are filled independently: a message can be wanted and still have no
        // prefix, and the sender must check both.
        p.wanted[k] = read_flag(target, keys.flag_key, keys.flag_default);
        auto it = target.find(keys.path_key);
        std::optional<std::vector<unsigned char>> encoded;
        if (it == target.end()) {
            // With no default path the prefix stays empty, so a missing "beat_path" or "bpm_path"
            // leaves that message without an address.
            if (keys.default_path) encoded = encode_prefix(keys.default_path, keys.type);
        } else if (it->is_string()) {
            // A value that is no string gets no prefix and does not fall back to the default path.
            encoded = encode_prefix(it->get<std::string>(), keys.type);
        }
        if (encoded) p.prefix[k] = std::move(*encoded);
    }
    p.normalize = read_flag(target, "bpm_normalize", false);
    p.norm_lo = read_number(target, "bpm_norm_min", BPM_NORM_MIN_DEFAULT);
    p.norm_hi = read_number(target, "bpm_norm_max", BPM_NORM_MAX_DEFAULT);
    const std::optional<double> offset_ms = read_number(target, "beat_offset_ms", 0.0);
    // Clamped in milliseconds first, then converted: -30 becomes -0.03 s if the limit allows it.
    if (offset_ms) p.beat_offset_s = std::clamp(*offset_ms, -BEAT_OFFSET_LIMIT_MS, BEAT_OFFSET_LIMIT_MS) / 1000.0;
    return p;
}

std::optional<float> TargetPlan::bpm_value(double bpm) const {
    double v = bpm;
    if (normalize) {
        // Equal bounds would divide by zero. Bounds in reverse order are accepted and turn the
        // mapping round.
        if (!norm_lo || !norm_hi || *norm_hi == *norm_lo) return std::nullopt;
        // With the default bounds 20 and 500, 120 BPM gives 100 / 480, about 0.208; 600 BPM gives
        // about 1.208 and is clamped to 1.
        v = (bpm - *norm_lo) / (*norm_hi - *norm_lo);
        if (v < 0.0) v = 0.0;
        if (v > 1.0) v = 1.0;
    }
    // The clamps let a NaN through, since it compares false with both limits; it is stopped here.
    if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) return std::nullopt;
    return static_cast<float>(v);
}

}  // namespace ritmora
