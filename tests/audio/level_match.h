#pragma once
// Compares the levels captured from the rig, block by block, with the levels of the played file.
// Thread contract: LevelTrace::add is called on one thread at a time (the audio thread), read after.

#include <atomic>
#include <cstddef>
#include <vector>

#include "test_support.h"

namespace ritmora::test {

// Per-channel RMS of every captured block, in a buffer sized up front (add never allocates).
class LevelTrace {
public:
    LevelTrace(int max_channels, size_t max_blocks);
    // Audio thread: records one block's levels; counts the block as dropped when full.
    void add(const float* levels, int channels, unsigned long frames, double adc_time);
    size_t blocks() const { return count_.load(std::memory_order_acquire); }
    int channels() const { return channels_.load(std::memory_order_relaxed); }
    float level(size_t block, int channel) const { return rms_[block * static_cast<size_t>(max_channels_) + channel]; }
    unsigned long frames(size_t block) const { return frames_[block]; }
    double adc_time(size_t block) const { return adc_[block]; }
    double arrival_s(size_t block) const { return arrival_[block]; }  // steady clock, when add ran
    // Audio frames per second of wall time, from the first block's arrival to the last one's.
    double frames_per_second() const;
    size_t dropped() const { return dropped_.load(); }

private:
    int max_channels_;
    size_t max_blocks_;
    std::vector<float> rms_;
    std::vector<unsigned long> frames_;
    std::vector<double> adc_;
    std::vector<double> arrival_;
    std::atomic<size_t> count_{0};
    std::atomic<size_t> dropped_{0};
    std::atomic<int> channels_{0};
};

// RMS of each channel of an interleaved block (what the engine reports through on_level).
void block_rms(const float* interleaved, unsigned long frames, int channels, float* out);

struct LevelMatch {
    bool aligned = false;
    long offset_frames = 0;            // capture frame at which the file's first frame arrived
    int windows = 0;                   // compared windows (file level above the floor)
    std::vector<double> max_abs_db;    // per file channel, over the windows
    std::vector<double> mean_db;       // per file channel: mean capture - file difference
    double block_median_abs_db = 0.0;  // over single blocks, all file channels
    double block_p95_abs_db = 0.0;
    std::vector<double> extra_channel_db;  // level of each further capture channel over the file span
};

// Aligns the trace with the file by the levels alone (the playback latency is unknown; no gain is
// fitted), then compares windows of `window_s` whose file level is above `floor_dbfs`.
LevelMatch match_levels(const LevelTrace& trace, double capture_rate, const AudioFile& file, double window_s,
                        double floor_dbfs);

}  // namespace ritmora::test
