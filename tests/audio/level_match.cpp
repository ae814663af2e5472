/*
 * Compares the loudness of a captured stream with the audio file that was played into it.
 * block_rms reduces interleaved samples to one RMS value per channel, LevelTrace::add stores such
 * values block by block, and match_levels works on the stored trace. It first finds the capture
 * frame at which the file began, then reports level differences in decibels over windows and over
 * single blocks. add raises the block count last and without a lock, so it needs a single writer.
 */
#include "level_match.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace ritmora::test {

namespace {

constexpr double SILENT_RMS = 1e-5;      // below this a captured block counts as silence
constexpr double MIN_POWER = 1e-20;      // keeps log10 finite
constexpr long ALIGN_SEARCH_BLOCKS = 2;  // the file starts within this many blocks of the first sound

// Takes power, not amplitude, hence the factor 10: callers square an RMS level first. An RMS of
// 0.1 is power 0.01, or -20 dB; zero power gives -200 dB.
double db(double power) { return 10.0 * std::log10(std::max(power, MIN_POWER)); }

// Prefix sums of the squared samples of each channel: sum over [a, b) in O(1).
struct PowerPrefix {
    // sums[c][i] is the total over the first i frames, so a channel needs one entry more than the
    // file has frames. Samples 1, 2, 3 give 0, 1, 5, 14.
    std::vector<std::vector<double>> sums;
    PowerPrefix(const AudioFile& f) : sums(static_cast<size_t>(f.channels)) {
        long n = f.frames();
        for (int c = 0; c < f.channels; ++c) {
            auto& s = sums[static_cast<size_t>(c)];
            s.assign(static_cast<size_t>(n) + 1, 0.0);
            for (long i = 0; i < n; ++i) {
                double x = f.samples[static_cast<size_t>(i * f.channels + c)];
                s[static_cast<size_t>(i) + 1] = s[static_cast<size_t>(i)] + x * x;
            }
        }
    }
    // Needs a < b with both inside the file, or it would divide by zero or read out of range;
    // Span::valid covers this for single blocks.
    double mean(int c, long a, long b) const {
        const auto& s = sums[static_cast<size_t>(c)];
        return (s[static_cast<size_t>(b)] - s[static_cast<size_t>(a)]) / static_cast<double>(b - a);
    }
};

// The file frames a capture block covers, when the file's frame 0 arrived at capture frame `offset`.
struct Span {
    long a, b;
    bool valid;
};

}  // namespace

LevelTrace::LevelTrace(int max_channels, size_t max_blocks)
    : max_channels_(max_channels),
      max_blocks_(max_blocks),
      rms_(static_cast<size_t>(max_channels) * max_blocks, 0.0f),
      frames_(max_blocks, 0),
      adc_(max_blocks, 0.0),
      arrival_(max_blocks, 0.0) {}

void LevelTrace::add(const float* levels, int channels, unsigned long frames, double adc_time) {
    size_t i = count_.load(std::memory_order_relaxed);
    // A block that does not fit is dropped whole and counted; the blocks already stored stay as
    // they are.
    if (i >= max_blocks_ || channels > max_channels_) {
        dropped_.fetch_add(1);
        return;
    }
    std::copy(levels, levels + channels, rms_.begin() + static_cast<long>(i * static_cast<size_t>(max_channels_)));
    frames_[i] = frames;
    adc_[i] = adc_time;
    arrival_[i] = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    channels_.store(channels, std::memory_order_relaxed);
    // Stored last and with release order: a reader that acquires the new count also sees the
    // levels, frames and times written above.
    count_.store(i + 1, std::memory_order_release);
}

// The first block's frames arrived before the interval starts, so they are left out. Three blocks
// of 480 frames arriving at 0, 10 and 20 ms give 960 / 0.02 = 48000.
double LevelTrace::frames_per_second() const {
    size_t n = blocks();
    if (n < 2) return 0.0;
    double frames = 0.0;  // the frames that arrived after the first block
    for (size_t b = 1; b < n; ++b) frames += static_cast<double>(frames_[b]);
    double secs = arrival_[n - 1] - arrival_[0];
    return secs > 0.0 ? frames / secs : 0.0;
}

void block_rms(const float* x, unsigned long frames, int channels, float* out) {
    for (int c = 0; c < channels; ++c) {
        double sum = 0.0;
        for (unsigned long i = 0; i < frames; ++i) {
            double v = x[i * static_cast<unsigned long>(channels) + static_cast<unsigned long>(c)];
            sum += v * v;
        }
        out[c] = frames ? static_cast<float>(std::sqrt(sum / static_cast<double>(frames))) : 0.0f;
    }
}

LevelMatch match_levels(const LevelTrace& trace, double capture_rate, const AudioFile& file, double window_s,
                        double floor_dbfs) {
    LevelMatch m;
    const size_t nb = trace.blocks();
    const int nch = std::min(trace.channels(), file.channels);
    if (nb == 0 || nch == 0) return m;
    const double ratio = file.rate / capture_rate;  // file frames per capture frame
    const PowerPrefix prefix(file);
    const long file_frames = file.frames();

    std::vector<long> start(nb + 1, 0);  // capture frame at which each block starts
    for (size_t b = 0; b < nb; ++b) start[b + 1] = start[b] + static_cast<long>(trace.frames(b));
    // Both ends are rounded from absolute positions, so neighbouring blocks meet exactly and
    // rounding errors do not add up. With a 44100 Hz file and a 48000 Hz capture, a 480-frame
    // block covers 441 file frames.
    auto span = [&](size_t b, long offset) {
        long a = std::lround(static_cast<double>(start[b] - offset) * ratio);
        long e = std::lround(static_cast<double>(start[b + 1] - offset) * ratio);
        return Span{a, e, a >= 0 && e <= file_frames && e > a};
    };

    size_t first = nb;
    for (size_t b = 0; b < nb && first == nb; ++b)
        for (int c = 0; c < nch; ++c)
            if (trace.level(b, c) > SILENT_RMS) first = b;
    if (first == nb) return m;

    const double floor_power = std::pow(10.0, floor_dbfs / 10.0);
    // The latency is unknown: pick the offset whose block levels agree best with the file's.
    long lo = start[first] - ALIGN_SEARCH_BLOCKS * static_cast<long>(trace.frames(first));
    long hi = start[first + 1];
    double best = std::numeric_limits<double>::max();
    for (long off = lo; off <= hi; ++off) {
        double cost = 0.0;
        int used = 0;
        for (size_t b = first; b < nb; ++b) {
            Span s = span(b, off);
            if (!s.valid) continue;
            for (int c = 0; c < nch; ++c) {
                double pf = prefix.mean(c, s.a, s.b);
                if (pf < floor_power) continue;
                double d = db(double(trace.level(b, c)) * trace.level(b, c)) - db(pf);
                cost += d * d;
                ++used;
            }
        }
        // The mean is compared, not the sum, because the number of usable blocks changes with the
        // offset. On a tie the smaller offset stays.
        if (used > 0 && cost / used < best) {
            best = cost / used;
            m.offset_frames = off;
            m.aligned = true;
        }
    }
    if (!m.aligned) return m;

    // Windows of whole blocks, all inside the file.
    m.max_abs_db.assign(static_cast<size_t>(nch), 0.0);
    m.mean_db.assign(static_cast<size_t>(nch), 0.0);
    const size_t per_window = std::max<size_t>(
        1, static_cast<size_t>(std::lround(window_s * capture_rate / static_cast<double>(trace.frames(first)))));
    std::vector<double> block_abs;
    std::vector<size_t> inside;
    for (size_t b = 0; b < nb; ++b)
        if (span(b, m.offset_frames).valid) inside.push_back(b);
    // Blocks left at the end that do not fill a window are ignored: at 40 blocks per window, 95
    // blocks give two windows.
    for (size_t w = 0; w + per_window <= inside.size(); w += per_window) {
        size_t b0 = inside[w], b1 = inside[w + per_window - 1];
        long a = span(b0, m.offset_frames).a, e = span(b1, m.offset_frames).b;
        bool loud = true;
        std::vector<double> diff(static_cast<size_t>(nch));
        for (int c = 0; c < nch; ++c) {
            double pf = prefix.mean(c, a, e);
            double energy = 0.0;
            long frames = 0;
            for (size_t k = w; k < w + per_window; ++k) {
                size_t b = inside[k];
                double l = trace.level(b, c);
                // Weighted by frame count, so blocks of unequal size combine into the mean power
                // of the whole window.
                energy += l * l * static_cast<double>(trace.frames(b));
                frames += static_cast<long>(trace.frames(b));
            }
            // One quiet channel discards the window for all channels, so m.windows is the right
            // divisor for each channel's mean below.
            if (pf < floor_power) loud = false;
            diff[static_cast<size_t>(c)] = db(energy / static_cast<double>(frames)) - db(pf);
        }
        if (!loud) continue;
        ++m.windows;
        for (int c = 0; c < nch; ++c) {
            m.max_abs_db[static_cast<size_t>(c)] =
                std::max(m.max_abs_db[static_cast<size_t>(c)], std::abs(diff[static_cast<size_t>(c)]));
            // The sign is kept here: differences of +1 and -1 dB average to 0, while the maximum
            // above records 1.
            m.mean_db[static_cast<size_t>(c)] += diff[static_cast<size_t>(c)];
        }
    }
    for (double& d : m.mean_db) d = m.windows ? d / m.windows : 0.0;

    for (size_t b : inside) {
        Span s = span(b, m.offset_frames);
        for (int c = 0; c < nch; ++c) {
            double pf = prefix.mean(c, s.a, s.b);
            if (pf >= floor_power)
                block_abs.push_back(std::abs(db(double(trace.level(b, c)) * trace.level(b, c)) - db(pf)));
        }
    }
    if (!block_abs.empty()) {
        // The median and percentile are read by position, which needs sorted values. Of 40 values
        // they are those at index 20 and index 38.
        std::sort(block_abs.begin(), block_abs.end());
        m.block_median_abs_db = block_abs[block_abs.size() / 2];
        m.block_p95_abs_db = block_abs[std::min(block_abs.size() - 1, block_abs.size() * 95 / 100)];
    }

    // Further capture channels (a device may offer more channels than the file has).
    if (!inside.empty()) {
        for (int c = nch; c < trace.channels(); ++c) {
            double energy = 0.0;
            // Blocks weigh the same here whatever their length. A channel of pure zeros comes out
            // at -200 dB.
            for (size_t b : inside) energy += double(trace.level(b, c)) * trace.level(b, c);
            m.extra_channel_db.push_back(db(energy / static_cast<double>(inside.size())));
        }
    }
    return m;
}

}  // namespace ritmora::test
