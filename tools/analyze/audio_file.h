#pragma once
// An audio file read whole into memory, and its resampling to another rate.
// Thread contract: plain functions; no shared state.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

namespace ritmora::analyze {

struct Audio {
    std::vector<float> samples;  // interleaved frames x channels
    int channels = 0;
    double rate = 0.0;
    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Throws std::runtime_error with a clear message on a missing, unreadable or empty file.
Audio read_audio(const std::filesystem::path& file);

// Band-limited resampling (windowed sinc, the band edge below both Nyquist rates); the same input
// gives the same output on every run. A rate equal to the input's returns the input unchanged.
Audio resample(const Audio& in, double rate);

// read_audio, then resample when a rate is given.
Audio load_audio(const std::filesystem::path& file, std::optional<double> rate);

// Calls block(first sample, frames) on consecutive blocks of `hop` frames (the last may be shorter).
template <typename F>
void feed_blocks(const Audio& a, int hop, F&& block) {
    const std::size_t total = a.frames(), step = static_cast<std::size_t>(std::max(hop, 1));
    const std::size_t nch = static_cast<std::size_t>(a.channels);
    for (std::size_t off = 0; off < total; off += step)
        block(a.samples.data() + off * nch, std::min(step, total - off));
}

}  // namespace ritmora::analyze
