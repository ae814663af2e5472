/*
 * Prepares and times sound for the rig tests: it cuts a clip into a repeated loop, finds devices
 * by name, records when sound sets in on a capture device and summarises lists of numbers.
 * OnsetListener does its work in the stream's callback, which turns each block into onset times
 * under a mutex; readers get copies. If its constructor cannot open the device, why_not_ holds the
 * reason.
 */
#include "rig_audio.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "e2e_support.h"

namespace ritmora::test {

namespace fs = std::filesystem;

// Taken by value because it is sorted here. The deviation divides by n, and the median is the
// upper middle: 1, 2, 3, 10 gives mean 4, sd √12.5 ≈ 3.54 and median 3.
Stats stats_of(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    double var = 0;
    for (double x : v) var += (x - s.mean) * (x - s.mean);
    s.sd = std::sqrt(var / static_cast<double>(v.size()));
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.min = v.front();
    s.max = v.back();
    return s;
}

long write_loop(const AudioFile& clip, double beat_s, const fs::path& out, int repeats) {
    // A length in frames, one sample per channel each; the clip must hold at least this many.
    const long loop = std::lround(LOOP_BEATS * beat_s * clip.rate);
    SF_INFO info{};
    info.samplerate = clip.rate;
    info.channels = clip.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(out.c_str(), SFM_WRITE, &info);
    if (!f) return -1;
    for (int r = 0; r < repeats; ++r) sf_writef_float(f, clip.samples.data(), loop);
    sf_close(f);
    // Returns the first frame in which any channel exceeds the level. -1 stands for a loop without
    // such a frame as well as for a file that could not be opened.
    for (long i = 0; i < loop; ++i)
        for (int c = 0; c < clip.channels; ++c)
            if (std::fabs(clip.samples[static_cast<std::size_t>(i * clip.channels + c)]) > LOOP_ONSET_LEVEL) return i;
    return -1;
}

std::optional<int> pa_device(const std::string& name, bool input) {
    for (const auto& d : audio::list_devices())
        if (d.name == name && (input ? d.max_input_channels : d.max_output_channels) > 0) return d.index;
    return std::nullopt;
}

OnsetListener::OnsetListener(const std::string& device_name, float level, double quiet_s)
    : level_(level), quiet_s_(quiet_s) {
    if (!pa_.ok()) {
        why_not_ = "PortAudio: " + pa_.error();
        return;
    }
    const auto dev = pa_device(device_name, true);
    if (!dev) {
        why_not_ = "PortAudio does not list " + device_name;
        return;
    }
    if (auto err = stream_.open(*dev, 256, [this](const audio::InputBlock& b) { on_block(b); })) {
        why_not_ = "cannot capture " + device_name + ": " + *err;
        return;
    }
    ok_ = true;
}

// Closed first, since the callback still uses the mutex and the onset list.
OnsetListener::~OnsetListener() { stream_.close(); }

void OnsetListener::on_block(const audio::InputBlock& b) {
    const double now = wall_now();
    std::lock_guard l(mu_);
    // The capture time is used only if it lies within 1 s of the wall clock; otherwise it counts
    // from another origin.
    const bool adc_on_wall = b.adc_time > 0 && std::fabs(b.adc_time - now) < 1.0;
    ++(adc_on_wall ? on_wall_votes_ : off_wall_votes_);
    const long long quiet = std::llround(quiet_s_ * b.rate);
    for (unsigned long i = 0; i < b.frames; ++i, ++frame_) {
        float peak = 0.0f;
        for (int c = 0; c < b.channels; ++c) peak = std::max(peak, std::fabs(b.interleaved[i * b.channels + c]));
        if (peak <= level_) continue;
        // A loud frame is an onset only after more than `quiet` frames without one, or if it is
        // the very first. Without a usable capture time, the block is taken to end now: frame 0 of
        // 256 at 48000 Hz lies 5.3 ms back.
        if (last_loud_ < 0 || frame_ - last_loud_ > quiet)
            onsets_.push_back(adc_on_wall ? b.adc_time + static_cast<double>(i) / b.rate
                                          : now - static_cast<double>(b.frames - i) / b.rate);
        // Moved on by every loud frame, so a sustained sound stays one onset however long it
        // lasts.
        last_loud_ = frame_;
    }
}

std::vector<double> OnsetListener::onsets() const {
    std::lock_guard l(mu_);
    return onsets_;
}

bool OnsetListener::wall_clock() const {
    std::lock_guard l(mu_);
    // A majority over all blocks; a tie, including no blocks at all, counts as wall clock.
    return on_wall_votes_ >= off_wall_votes_;
}

}  // namespace ritmora::test
