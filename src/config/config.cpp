/*
 * Converts the settings to JSON text and back, and loads and stores them as a file. One list of
 * keys and fields drives both directions. Loading checks the file and its nesting before parsing,
 * then fills a default Config and sets values of the wrong type aside under their key, so that
 * saving writes them back. Saving formats the text itself, writes a temporary file beside the
 * target and renames it into place. The location is prepared separately, which includes moving an
 * older file to the new path.
 */
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ritmora {

namespace fs = std::filesystem;

// Built during dynamic initialization, and the Config constructor copies it. No Config may
// therefore be constructed by a static initializer in another source file, since the order between
// source files is not fixed.
const Json DEFAULT_PRESETS = Json::parse(R"({
  "Auto":          {"min_bpm": 60,  "max_bpm": 200, "prior_bpm": 120, "div2_gate": 90, "mul2_gate": 155},
  "Rock / Live":   {"min_bpm": 65,  "max_bpm": 155, "prior_bpm": 100, "div2_gate": 95, "mul2_gate": 128},
  "Ballad / Slow": {"min_bpm": 50,  "max_bpm": 105, "prior_bpm": 72,  "div2_gate": 60, "mul2_gate": 105},
  "Dance / House": {"min_bpm": 115, "max_bpm": 145, "prior_bpm": 126, "div2_gate": 80, "mul2_gate": 155},
  "Hip-Hop / R&B": {"min_bpm": 70,  "max_bpm": 115, "prior_bpm": 90,  "div2_gate": 80, "mul2_gate": 115},
  "Techno / D&B":  {"min_bpm": 130, "max_bpm": 185, "prior_bpm": 158, "div2_gate": 90, "mul2_gate": 185},
  "Latin":         {"min_bpm": 85,  "max_bpm": 125, "prior_bpm": 100, "div2_gate": 90, "mul2_gate": 128}
})");

Json default_osc_target() {
    return Json{{"name", ""},
                {"ip", "127.0.0.1"},
                {"port", 8000},
                {"bpm_path", "/bpm"},
                {"beat_path", "/beat"},
                {"send_bpm", true},
                {"send_beat", true},
                {"send_resync", true},
                {"resync_path", "/resync"},
                {"enabled", true},
                {"protocol", "udp"},
                {"bar_path", "/beat/bar"},
                {"send_bar", true},
                {"conf_path", "/ritmora/confidence"},
                {"send_conf", false},
                {"bpm_normalize", false},
                {"bpm_norm_min", 20.0},
                {"bpm_norm_max", 500.0},
                {"beat_offset_ms", 0}};
}

namespace {
// Within the range a double keeps as a 64-bit integer.
bool writes_as_integer(double v) { return std::isfinite(v) && std::fabs(v) < 9.0e18 && std::trunc(v) == v; }
}  // namespace

// The integer flag remembers how the number was written, so 120 is saved as 120 and 120.0 as
// 120.0.
Number Number::from_json(const Json& j) {
    Number n(j.get<double>());
    // An integer too large to be written back as one is kept as the double it was read as.
    n.integer = j.is_number_integer() && writes_as_integer(n.value);
    return n;
}

Json Number::to_json() const {
    // The value is tested again because it may have changed since it was read: with the flag set,
    // 121 is written as an integer but 120.5 as a float.
    if (integer && writes_as_integer(value)) return Json(static_cast<std::int64_t>(value));
    return Json(value);
}

namespace {

// Calls f(key, field) for every field in declared order.
template <class C, class F>
void visit_fields(C& c, F&& f) {
    // to_json() and from_json() both walk this list. A field left out of it is neither saved nor
    // loaded, and changing a key makes values stored under the old one go unread.
    f("audio_device_index", c.audio_device_index);
    f("audio_device_name", c.audio_device_name);
    f("audio_hostapi_name", c.audio_hostapi_name);
    f("audio_loopback", c.audio_loopback);
    f("click_hostapi_name", c.click_hostapi_name);
    f("click_device_name", c.click_device_name);
    f("click_volume", c.click_volume);
    f("autostart", c.autostart);
    f("buffer_size", c.buffer_size);
    f("smoothing", c.smoothing);
    f("multiplier_override_secs", c.multiplier_override_secs);
    f("tap_override_secs", c.tap_override_secs);
    f("tap_guide_pct", c.tap_guide_pct);
    f("lock_override_secs", c.lock_override_secs);
    f("auto_lock_confidence", c.auto_lock_confidence);
    f("metro_hold_on_nobeat", c.metro_hold_on_nobeat);
    f("preset", c.preset);
    f("presets", c.presets);
    f("min_bpm", c.min_bpm);
    f("max_bpm", c.max_bpm);
    f("prior_bpm", c.prior_bpm);
    f("mul2_gate", c.mul2_gate);
    f("div2_gate", c.div2_gate);
    f("targets", c.targets);
    f("web_enabled", c.web_enabled);
    f("web_port", c.web_port);
    f("mini_always_on_top", c.mini_always_on_top);
    f("show_vu_meter", c.show_vu_meter);
    f("show_beat_indicator", c.show_beat_indicator);
    f("show_algo_monitor", c.show_algo_monitor);
    f("show_metronome", c.show_metronome);
    f("show_click_icon", c.show_click_icon);
    f("show_presets", c.show_presets);
    f("show_targets", c.show_targets);
    f("web_allowed_origins", c.web_allowed_origins);
    f("link_enabled", c.link_enabled);
    f("link_quantum", c.link_quantum);
}

// An unset value is written as null, which the matching reader turns back into unset.
Json field_to_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json field_to_json(const std::string& v) { return Json(v); }
Json field_to_json(bool v) { return Json(v); }
Json field_to_json(std::int64_t v) { return Json(v); }
Json field_to_json(const Number& v) { return v.to_json(); }
Json field_to_json(const Json& v) { return v; }
Json field_to_json(const std::vector<std::string>& v) { return Json(v); }

// Each returns false when the JSON type does not fit the field.
bool field_from_json(const Json& j, std::optional<std::int64_t>& v) {
    if (j.is_null()) {
        v.reset();
        return true;
    }
    if (!j.is_number_integer()) return false;
    v = j.get<std::int64_t>();
    return true;
}
bool field_from_json(const Json& j, std::string& v) {
    if (!j.is_string()) return false;
    v = j.get<std::string>();
    return true;
}
bool field_from_json(const Json& j, bool& v) {
    if (!j.is_boolean()) return false;
    v = j.get<bool>();
    return true;
}
bool field_from_json(const Json& j, std::int64_t& v) {
    // The JSON type decides, not the value: 8000 is accepted, while 8000.0 is a float and is
    // refused.
    if (!j.is_number_integer()) return false;
    v = j.get<std::int64_t>();
    return true;
}
bool field_from_json(const Json& j, Number& v) {
    if (!j.is_number()) return false;
    v = Number::from_json(j);
    return true;
}
bool field_from_json(const Json& j, std::vector<std::string>& v) {
    // All elements are checked before the assignment, so a mixed array leaves the field's default
    // in place. An empty array is accepted.
    if (!j.is_array() || !std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_string(); })) return false;
    v = j.get<std::vector<std::string>>();
    return true;
}
// presets must be an object and targets an array; checked by the caller with the key.
bool field_from_json(const Json& j, Json& v) {
    v = j;
    return true;
}

const char* type_name(const Json& j) { return j.type_name(); }

void append_escaped(std::string& out, const std::string& s) {
    out += '"';
    static const char* hex = "0123456789abcdef";
    auto put_u = [&](unsigned cu) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cu >> shift) & 0xF];
    };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20)
                        put_u(c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; nlohmann has already rejected invalid UTF-8 on parse,
        // but strings set in code may not be valid, so a stray byte becomes U+FFFD.
        unsigned cp = 0xFFFD;
        size_t len = 1;
        // The lead byte's high bits give the sequence length and its low bits the top of the code
        // point. For C3 A9 that is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else
            len = 0;
        // Length 0 marks a byte that cannot start a sequence. The bound check keeps a sequence cut
        // off by the end of the string from being read past it.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            cp = 0xFFFD;
            // Only the offending byte is consumed, so decoding resumes at the next one. E2 82
            // followed by 'A' gives two replacement characters and then the 'A'.
            len = 1;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_u(0xD800 + (cp >> 10));
            put_u(0xDC00 + (cp & 0x3FF));
        } else {
            put_u(cp);
        }
        i += len;
    }
    out += '"';
}

// Writes the value where the output stands and indents only its children, two spaces per level, so
// a nested value can follow its key on the same line. `nl` is passed down unchanged to keep one
// line ending throughout.
void write_value(std::string& out, const Json& v, int depth, const char* nl) {
    auto indent = [&](int d) { out.append(static_cast<size_t>(2 * d), ' '); };
    switch (v.type()) {
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                out += nl;
                indent(depth + 1);
                append_escaped(out, it.key());
                out += ": ";
                write_value(out, it.value(), depth + 1, nl);
            }
            out += nl;
            indent(depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                out += nl;
                indent(depth + 1);
                write_value(out, e, depth + 1, nl);
            }
            out += nl;
            indent(depth);
            out += ']';
            return;
        }
        case Json::value_t::string: append_escaped(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: out += format_double(v.get<double>()); return;
        // Null ends up here, as do the library's kinds that have no JSON text, such as binary.
        default: out += "null"; return;
    }
}

}  // namespace

// Takes the shortest digits that read back as the same double and lays them out anew: fixed
// notation for decimal exponents -4 to 15, scientific outside. A finite result contains a point or
// an exponent, so it is parsed as a float again and not as an integer.
std::string format_double(double v) {
    // A non-finite number has no JSON form; null keeps the file readable.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // Without a precision argument, to_chars gives the shortest form that round-trips.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    bool neg = sci[0] == '-';
    std::string body = neg ? sci.substr(1) : sci;
    size_t e = body.find('e');
    std::string mant = body.substr(0, e);
    // stoi accepts the sign and the leading zero, so "+02" gives 2.
    int exp = std::stoi(body.substr(e + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        // Fixed notation, as short as the digits allow, with at least one fractional digit.
        int point = exp + 1;  // digits before the point
        // 0.05 arrives as 5e-02, so point is -1: "0.", one zero, then "5".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            // 120 arrives as 1.2e+02, so the digits "12" with point 3 are padded to "120" and get
            // ".0".
            out += digits;
            out.append(static_cast<size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // 12.5 arrives as 1.25e+01, so "125" is split after two digits.
            out += digits.substr(0, static_cast<size_t>(point));
            out += '.';
            out += digits.substr(static_cast<size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char ebuf[16];
    // The exponent has a sign and at least two digits, as in 1e-05 or 1.5e+20.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
    return out;
}

std::string format_json(const Json& value, const char* newline) {
    std::string out;
    write_value(out, value, 0, newline);
    return out;
}

Config::Config() : presets(DEFAULT_PRESETS), targets(Json::array({default_osc_target()})) {}

TempoPreset Config::tempo_preset() const {
    TempoPreset p;
    // The two tables are paired by position, so they must list the same quantities in the same
    // order. An entry inserted in only one of them would shift values into the wrong fields.
    for (std::size_t i = 0; i < TEMPO_PRESET_FIELDS.size(); ++i)
        p.*TEMPO_PRESET_FIELDS[i].field = this->*CONFIG_PRESET_FIELDS[i];
    return p;
}

// All or nothing: one missing, non-numeric or non-finite field rejects the whole record, so
// callers do not get a preset mixed with defaults.
std::optional<TempoPreset> tempo_preset_of(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    TempoPreset p;
    for (const TempoPresetField& f : TEMPO_PRESET_FIELDS) {
        auto v = record.find(f.key);
        if (v == record.end() || !v->is_number() || !std::isfinite(v->get<double>())) return std::nullopt;
        p.*f.field = v->get<double>();
    }
    return p;
}

Json Config::to_json() const {
    Json obj = Json::object();
    visit_fields(*this, [&](const char* key, const auto& field) {
        // A value set aside on loading takes precedence over the field. Code that gives such a
        // field a new value must also erase its entry in `invalid`, or the old value is saved
        // again.
        auto bad = invalid.find(key);
        obj[key] = bad != invalid.end() ? bad->second : field_to_json(field);
    });
    return obj;
}

// Starts from the constructor's defaults, so absent keys keep them. Keys outside the field list
// are not carried over and are gone after the next save.
Config Config::from_json(const Json& obj) {
    Config c;
    visit_fields(c, [&](const char* key, auto& field) {
        auto it = obj.find(key);
        if (it == obj.end()) return;
        bool ok = field_from_json(*it, field);
        std::string k = key;
        // The reader for raw JSON fields accepts any type and has already overwritten the default,
        // so the shape is checked afterwards and the default restored.
        if (k == "presets" && !it->is_object()) {
            ok = false;
            c.presets = DEFAULT_PRESETS;
        }
        if (k == "targets" && !it->is_array()) {
            ok = false;
            c.targets = Json::array({default_osc_target()});
        }
        if (!ok) c.invalid[k] = *it;
    });
    return c;
}

// Gives no message for a key that was absent or read properly. The path in the message is the one
// load_config() stored.
std::optional<std::string> Config::type_error(const std::string& key) const {
    auto it = invalid.find(key);
    if (it == invalid.end()) return std::nullopt;
    return "Configuration error: \"" + key + "\" has a value of the wrong type (" + type_name(it->second) + ": " +
           it->second.dump() + ") in " + source.file.string();
}

std::string serialize_config(const Config& cfg) {
#ifdef _WIN32
    return format_json(cfg.to_json(), "\r\n");
#else
    return format_json(cfg.to_json(), "\n");
#endif
}

// Does not stop at a failure: problems are collected into one message, and the path is returned in
// any case.
ConfigLocation prepare_config_location() {
    std::error_code ec;
    fs::path home;
    // A variable that is set but empty counts as unset.
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
#ifdef _WIN32
    if (const char* u = std::getenv("USERPROFILE"); home.empty() && u && *u) home = u;
    fs::path base = home;
    // APPDATA moves only the new location; the older file is still looked for under home.
    if (const char* a = std::getenv("APPDATA"); a && *a) base = a;
    fs::path dir = base / "Ritmora";
#else
    fs::path dir = home / ".config" / "Ritmora";
#endif
    ConfigLocation loc;
    loc.file = dir / "ritmora.json";
    std::string problems;
    fs::create_directories(dir, ec);
    if (ec) problems += "cannot create " + dir.string() + ": " + ec.message();
    fs::path old = home / ".ritmora.json";
    // The older file is moved only when nothing exists at the new path, so it cannot replace a
    // newer configuration. The test for an empty home keeps a file in the current directory from
    // being taken for it.
    if (!home.empty() && fs::exists(old, ec) && !fs::exists(loc.file, ec)) {
        fs::rename(old, loc.file, ec);
        if (ec) {
            if (!problems.empty()) problems += "; ";
            problems += "cannot move " + old.string() + ": " + ec.message();
        }
    }
    if (!problems.empty()) loc.problem = problems;
    return loc;
}

namespace {

// How deep arrays and objects nest in a JSON text, strings left out; stops counting past `limit`.
int nesting_depth(const std::string& text, int limit) {
    // A plain loop without recursion, so it can examine text that would be too deep for the
    // recursive steps. {"a": [1, {}]} gives 3. Matching of brackets is not checked here; the
    // parser rejects a mismatch later.
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// An empty path or a missing file is the normal first run and gives defaults without a message.
// Other failures give defaults too, but fill `unreadable`. It is not touched on success, so the
// caller should pass an empty string.
Config read_config(const fs::path& file, std::string* unreadable) {
    auto bad = [&](const std::string& why) {
        if (unreadable) *unreadable = why;
        return Config{};
    };
    std::error_code ec;
    if (file.empty()) return Config{};
    const fs::file_status st = fs::status(file, ec);
    if (!fs::exists(st)) return Config{};
    // Checked before opening, because reading from something like a pipe could block.
    if (!fs::is_regular_file(st)) return bad("not a regular file");
    std::ifstream in(file, std::ios::binary);
    if (!in) return bad(std::string("cannot open: ") + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file is no read error; its empty text is turned down by the parser as invalid JSON.
    if (in.bad()) return bad("cannot read");
    const std::string text = ss.str();
    // Copying and writing a value recurse through its levels: a file nested absurdly deep would
    // exhaust the stack, so it counts as unreadable.
    if (nesting_depth(text, MAX_CONFIG_DEPTH) > MAX_CONFIG_DEPTH)
        return bad("nested deeper than " + std::to_string(MAX_CONFIG_DEPTH) + " levels");
    Json parsed;
    try {
        parsed = Json::parse(text);
    } catch (const Json::exception& e) {
        return bad(std::string("invalid JSON (") + e.what() + ")");
    }
    if (!parsed.is_object()) return bad("the top level is not a JSON object");
    return Config::from_json(parsed);
}

}  // namespace

Config load_config(const fs::path& file, std::string* unreadable) {
    Config c = read_config(file, unreadable);
    // Set after failures as well, so the Config knows its path even when it holds only defaults.
    c.source.file = file;
    return c;
}

// Writes everything to a temporary file first, so a failure along the way leaves the previous
// configuration as it was. The temporary name is fixed, so two saves to the same file must not
// overlap.
bool save_config(const Config& cfg, const fs::path& file, std::string* error) {
    auto fail = [&](const std::string& msg) {
        if (error) *error = msg;
        return false;
    };
    if (file.empty()) return fail("no configuration file location");
    const std::string text = serialize_config(cfg);
    fs::path tmp = file;
    // Staying in the target's directory keeps both names on one file system, which the final
    // rename needs.
    tmp += ".tmp";
#ifndef _WIN32
    // O_TRUNC clears what an interrupted earlier save may have left behind.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot write " + tmp.string() + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        // write() may take only part of the data, so the loop continues from `done`; a call
        // interrupted by a signal is repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The text is fetched before close() and unlink(), which may change errno.
            std::string msg = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("cannot write " + tmp.string() + ": " + msg);
        }
        done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename; otherwise a power loss could leave the final
    // name on an incomplete file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::string msg = std::strerror(errno);
        ::unlink(tmp.c_str());
        return fail("cannot write " + tmp.string() + ": " + msg);
    }
#else
    {
        // Binary mode matters because the text already has \r\n line ends; text mode would turn
        // each into \r\r\n.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Buffered data may fail to reach the file only at this point, so the flush comes before
        // the stream is tested.
        out.flush();
        if (!out) {
            std::error_code rm;
            fs::remove(tmp, rm);
            return fail("cannot write " + tmp.string());
        }
    }
#endif
    std::error_code ec;
    // Replaces an existing file; until here the old one has not been touched.
    fs::rename(tmp, file, ec);
    if (ec) {
        // A separate error code, so that cleaning up does not overwrite the cause reported below.
        std::error_code rm;
        fs::remove(tmp, rm);
        return fail("cannot replace " + file.string() + ": " + ec.message());
    }
    return true;
}

}  // namespace ritmora
