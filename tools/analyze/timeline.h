#pragma once
// Runs the engine over an audio file on simulated wall-clock time and collects its events.
// Thread contract: one thread; no threads of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/bpm_engine.h"

namespace ritmora::analyze {

struct Event {
    // SentBpm and SentBeat: what the application sends as "/bpm" and "/beat" (with its bar position).
    enum class Kind { Bpm, Acf, Onset, BeatPhase, TempoChange, SentBpm, SentBeat } kind;
    double t = 0.0;               // s of audio since the start of the file, end of the block
    std::optional<double> value;  // bpm (Bpm, SentBpm), confidence (Acf), beat time since start
                                  // (BeatPhase), bar position 1 to 4 (SentBeat)
    std::string fix;              // correction label (Acf)
};

struct Options {
    int buffer_size = 512;        // the block is half of it
    EngineMends mends;            // all on unless the command line says otherwise
    std::optional<double> rate;   // resample the file to this rate first
    std::string preset = "Auto";  // the application path's preset
};

struct Timeline {
    std::vector<Event> events;
    std::optional<double> final_bpm;  // the last value on_bpm reported (the application path: "/bpm" sent)
    double duration = 0.0;            // s of audio
};

// Seconds since the epoch at which the simulated wall clock starts.
inline constexpr double SIM_EPOCH = 1.0e9;

// The engine's mends by name, in the order of their table.
std::vector<std::string> mend_names();
// Sets the mends from "all", "none" or a comma-separated list of names (only those on); false on
// an unknown name.
bool parse_mends(const std::string& list, EngineMends* out);

// The engine alone. Throws std::runtime_error with a clear message on a missing, unreadable or
// empty file.
Timeline analyze_file(const std::filesystem::path& file, const Options& opt);
// The engine and the controller's tempo path, on simulated time: the "/bpm" and "/beat" the
// application sends. Throws as analyze_file, and on an unknown preset.
Timeline analyze_app_file(const std::filesystem::path& file, const Options& opt);

// Output lines (no newline). The JSON lines are one object each; their keys and order are stable:
//   {"t": 12.19, "event": "bpm", "bpm": 126.02}        ("bpm": null for no tempo)
//   {"t": 12.19, "event": "acf", "conf": 0.83, "fix": ""}
//   {"t": 3.2, "event": "onset"}
//   {"t": 12.19, "event": "beat_phase", "beat": 12.41}
//   {"t": 21.7, "event": "tempo_change"}                 (a fast-adaptation commit)
//   {"t": 12.2, "event": "/bpm", "bpm": 126.02}        (the application path)
//   {"t": 12.41, "event": "/beat", "bar": 3}
//   {"t": 30.0, "event": "end", "bpm": 126.02}
std::string json_line(const Event& e);
std::string json_end(const Timeline& tl);
std::string text_line(const Event& e);
std::string text_end(const Timeline& tl);

// A JSON number rounded to `decimals`, shortest form, always with a decimal point ("30.0").
std::string json_number(double v, int decimals);

}  // namespace ritmora::analyze
