#pragma once
// The persisted configuration record and its file.
// Thread contract: a Config belongs to the UI thread; load and save run there only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/tempo_preset.h"

namespace ritmora {

using Json = nlohmann::ordered_json;

// A JSON number that remembers whether it was an integer, so it is written back as it was read
// (60 stays 60, 60.0 stays 60.0).
struct Number {
    double value = 0.0;
    bool integer = false;

    Number() = default;
    Number(double v) : value(v) {}  // NOLINT: a plain double is a non-integer number
    static Number of_int(std::int64_t v) {
        Number n(static_cast<double>(v));
        n.integer = true;
        return n;
    }
    static Number from_json(const Json& j);
    Json to_json() const;
    operator double() const { return value; }  // NOLINT
    bool operator==(const Number&) const = default;
};

struct Config {
    std::optional<std::int64_t> audio_device_index;  // null: PortAudio's default input
    std::string audio_device_name;
    std::string audio_hostapi_name;
    bool audio_loopback = false;
    std::string click_hostapi_name;
    std::string click_device_name;
    Number click_volume{0.5};
    bool autostart = false;
    std::int64_t buffer_size = 512;
    std::int64_t smoothing = 5;
    Number multiplier_override_secs{0.0};
    Number tap_override_secs{0.0};
    Number tap_guide_pct{10.0};
    Number lock_override_secs{0.0};
    Number auto_lock_confidence{0.0};
    bool metro_hold_on_nobeat = false;
    std::string preset = "Auto";
    Json presets;  // object: name -> preset record, in display order
    // The active preset's values (TempoPreset's, under the keys of TEMPO_PRESET_FIELDS).
    Number min_bpm{DEFAULT_TEMPO_PRESET.min_bpm};
    Number max_bpm{DEFAULT_TEMPO_PRESET.max_bpm};
    Number prior_bpm{DEFAULT_TEMPO_PRESET.prior_bpm};
    Number mul2_gate{DEFAULT_TEMPO_PRESET.mul2_gate};
    Number div2_gate{DEFAULT_TEMPO_PRESET.div2_gate};
    Json targets;  // array of target objects
    bool web_enabled = true;
    std::int64_t web_port = 5000;
    bool mini_always_on_top = false;
    bool show_vu_meter = true;
    bool show_beat_indicator = true;
    bool show_algo_monitor = true;
    bool show_metronome = true;
    bool show_click_icon = true;
    bool show_presets = true;
    bool show_targets = true;
    std::vector<std::string> web_allowed_origins;  // pages elsewhere that may send web commands
    bool link_enabled = false;                     // join the Ableton Link session while listening
    Number link_quantum = Number::of_int(4);       // beats per bar in the Link session

    // Values read from the file whose JSON type does not fit their field, by key, exactly as read.
    // The field keeps its default; the value is written back unchanged by the next save, and the
    // places that use the field refuse to run with it (see type_error).
    std::map<std::string, Json> invalid;

    // The file the record was read from, named in type_error's message. Not part of the record's
    // value: two records with the same fields are equal wherever they came from.
    struct Source {
        std::filesystem::path file;
        bool operator==(const Source&) const { return true; }
    } source;

    Config();

    // A clear message when `key` holds a value of the wrong type, else nothing.
    std::optional<std::string> type_error(const std::string& key) const;

    // The active preset's five values as one.
    TempoPreset tempo_preset() const;

    // The record as the JSON object of the file, keys in declared order.
    Json to_json() const;
    // Fills the record from a parsed top-level object (keys that name no field are ignored).
    static Config from_json(const Json& obj);

    bool operator==(const Config&) const = default;
};

// The Config fields of the active preset, in the order of TEMPO_PRESET_FIELDS.
inline constexpr std::array<Number Config::*, TEMPO_PRESET_FIELDS.size()> CONFIG_PRESET_FIELDS{
    &Config::min_bpm, &Config::max_bpm, &Config::prior_bpm, &Config::mul2_gate, &Config::div2_gate};

// A preset record's five values, when each is a finite number; else nothing.
std::optional<TempoPreset> tempo_preset_of(const Json& record);

// One OSC target with every key at its default.
Json default_osc_target();

// A target's "beat_offset_ms" lies within ± this many milliseconds.
inline constexpr double BEAT_OFFSET_LIMIT_MS = 250.0;

// The built-in presets in display order, integer values. Read-only.
extern const Json DEFAULT_PRESETS;

// Where the configuration lives, and what went wrong while preparing it.
struct ConfigLocation {
    std::filesystem::path file;          // full path of the configuration file
    std::optional<std::string> problem;  // the directory could not be created or the old file not moved
};

// Works out the configuration directory (from APPDATA on Windows, else HOME/.config/Ritmora),
// creates it and migrates an old HOME/.ritmora.json. Run once at program start; the path is
// handed on from there.
ConfigLocation prepare_config_location();

// Arrays and objects nested deeper than this make a file unreadable.
inline constexpr int MAX_CONFIG_DEPTH = 512;

// The record read from `file`, or the defaults when it is missing or unreadable. When the
// file is there but could not be read (not readable, invalid JSON, not an object), *unreadable
// gets the reason; otherwise it is left alone. An empty path gives the defaults.
Config load_config(const std::filesystem::path& file, std::string* unreadable = nullptr);
// Moves an unreadable `file` out of the way of the next save, under the name
// "ritmora.json.broken-YYYYMMDD-HHMMSS" (local time of `when`, wall-clock seconds), with "-2",
// "-3", ... added when that name is taken, so an earlier copy is never replaced. Returns the new
// path, or nothing with *error set.
std::optional<std::filesystem::path> move_aside_config(const std::filesystem::path& file, double when,
                                                       std::string* error = nullptr);
// Writes the whole record to `file` through a temporary file in the same directory, so a
// failed write never leaves a truncated file. Returns false and sets *error on failure.
[[nodiscard]] bool save_config(const Config& cfg, const std::filesystem::path& file, std::string* error = nullptr);

// The file's text for a record (2-space indent, ASCII only, shortest numbers, no final line end).
std::string serialize_config(const Config& cfg);
// Any JSON value in the file's format.
std::string format_json(const Json& value, const char* newline = "\n");
// The shortest text that reads back as exactly v, with at least one digit after the point.
std::string format_double(double v);

}  // namespace ritmora
