#pragma once
// Audio pieces of the end-to-end tests on the virtual sound card: loops of known tempo, a
// listener that notes when each sound starts on one of the card's capture devices, and figures.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/input_stream.h"
#include "audio/portaudio_system.h"
#include "test_support.h"

namespace ritmora::test {

struct Stats {
    double mean = 0, sd = 0, median = 0, min = 0, max = 0;
    std::size_t n = 0;
};
Stats stats_of(std::vector<double> v);

constexpr int LOOP_BEATS = 16;
constexpr int LOOP_REPEATS = 4;
constexpr float LOOP_ONSET_LEVEL = 0.02f;  // the first sample louder than this marks the loop's start

// The clip's first 16 beats `repeats` times, as a float WAV; returns the frame of its first
// audible sample, or -1.
long write_loop(const AudioFile& clip, double beat_s, const std::filesystem::path& out, int repeats = LOOP_REPEATS);

// PortAudio's index of the first device of that name with inputs (or outputs); needs a session.
std::optional<int> pa_device(const std::string& name, bool input);

// Listens to a capture device and notes the instant each sound starts: the first sample louder
// than `level` after at least `quiet_s` below it. Instants are PortAudio's capture times when they
// run on the wall clock, else the callback's wall clock (wall_clock() tells which).
class OnsetListener {
public:
    OnsetListener(const std::string& device_name, float level, double quiet_s);
    ~OnsetListener();
    bool ok() const { return ok_; }
    const std::string& why_not() const { return why_not_; }
    std::vector<double> onsets() const;
    bool wall_clock() const;

private:
    void on_block(const audio::InputBlock& b);

    audio::PortAudioSession pa_;
    audio::InputStream stream_;
    bool ok_ = false;
    std::string why_not_;
    float level_;
    double quiet_s_;
    mutable std::mutex mu_;
    std::vector<double> onsets_;
    long long frame_ = 0;
    long long last_loud_ = -1;
    int off_wall_votes_ = 0, on_wall_votes_ = 0;
};

}  // namespace ritmora::test
