#pragma once
// Runs the engine over an audio file on simulated wall-clock time and collects its events.
// Thread contract: one thread; no threads of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ritmora::analyze {

struct Event {
    enum class Kind { Bpm, Acf, Onset, BeatPhase } kind;
    double t = 0.0;                 // s of audio since the start of the file, end of the block
    std::optional<double> value;    // bpm (Bpm), confidence (Acf), beat time since start (BeatPhase)
    std::string fix;                // correction label (Acf)
};

struct Options {
    int buffer_size = 512;  // the block is half of it
};

struct Timeline {
    std::vector<Event> events;
    std::optional<double> final_bpm;  // the last value on_bpm reported
    double duration = 0.0;            // s of audio
};

// Seconds since the epoch at which the simulated wall clock starts.
inline constexpr double SIM_EPOCH = 1.0e9;

// Throws std::runtime_error with a clear message on a missing, unreadable or empty file.
Timeline analyze_file(const std::filesystem::path& file, const Options& opt);

}  // namespace ritmora::analyze
