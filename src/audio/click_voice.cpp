/*
 * Synthesises two decaying sine clicks and mixes the current one into output blocks. The UI thread
 * posts a numbered trigger word; render() compares its number with the last one taken, restarts or
 * silences the click, and carries the playhead across blocks. After each block it publishes its
 * state in atomics for other threads to read.
 */
#include "audio/click_voice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ritmora::audio {

// At 48000 Hz n is 1440; at 22050 Hz 661.5 is cut to 661. Time steps by CLICK_S / n, so the
// samples span the 30 ms whatever was cut. A rate of 0 or less gives an empty waveform.
std::vector<float> ClickVoice::make_waveform(int rate, double freq_hz) {
    const long n = rate > 0 ? static_cast<long>(rate * CLICK_S) : 0;
    std::vector<float> w(static_cast<std::size_t>(std::max(0L, n)));
    for (long k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) * CLICK_S / static_cast<double>(n);
        w[static_cast<std::size_t>(k)] =
            static_cast<float>(std::sin(2.0 * std::numbers::pi * freq_hz * t) * std::exp(-DECAY_PER_S * t));
    }
    return w;
}

void ClickVoice::prepare(int rate) { prepare(make_waveform(rate, HIGH_HZ), make_waveform(rate, LOW_HZ)); }

void ClickVoice::prepare(std::vector<float> high, std::vector<float> low) {
    _click_waveform_hi = std::move(high);
    _click_waveform_lo = std::move(low);
    // A new stream starts silent with the high click current, whatever the last one left.
    seen_trigger_ = trigger_word_.load(std::memory_order_acquire) >> 8;
    _click_current_waveform = Wave::High;
    _click_playhead = NO_PLAYHEAD;
    published_wave_.store(static_cast<std::uint8_t>(Wave::High), std::memory_order_release);
    published_playhead_.store(-1, std::memory_order_release);
}

void ClickVoice::trigger(Wave w) {
    ++next_trigger_;
    // The number makes two equal waves in a row distinct. The first High is (1 << 8) | 1 = 257,
    // which render() splits into number 1 and wave 1.
    trigger_word_.store((next_trigger_ << 8) | static_cast<std::uint64_t>(w), std::memory_order_release);
}

void ClickVoice::set_volume(double v) {
    // clamp would let NaN through, so it is caught first.
    const double clamped = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    volume_.store(static_cast<float>(clamped), std::memory_order_relaxed);
}

void ClickVoice::render(float* out, unsigned long frames, int channels) noexcept {
    if (!out || channels < 1) return;
    const std::size_t ch = static_cast<std::size_t>(channels);
    // Clearing the whole block first covers both silence and the rest of a block after the click
    // ends.
    std::fill(out, out + frames * ch, 0.0f);
    // Only the newest trigger counts: a later one replaces an earlier one that never got a block,
    // just as it would cut that click off after its first block.
    const std::uint64_t word = trigger_word_.load(std::memory_order_acquire);
    if ((word >> 8) != seen_trigger_) {
        seen_trigger_ = word >> 8;
        const Wave w = static_cast<Wave>(word & 0xff);
        if (w == Wave::None) {
            _click_playhead = NO_PLAYHEAD;
        } else {
            _click_current_waveform = w;
            _click_playhead = 0;
        }
        // Counts silencing triggers too, but not ones replaced before a block saw them.
        ++taken_;
    }
    const std::vector<float>& wave = waveform(_click_current_waveform);
    if (_click_playhead != NO_PLAYHEAD) {
        // Reached with an empty waveform, where playhead 0 is already the end.
        if (_click_playhead >= wave.size()) {
            _click_playhead = NO_PLAYHEAD;
        } else {
            // With 1440 samples and 512-frame blocks, m is 512, 512, then 416, after which the
            // playhead is cleared.
            const std::size_t m = std::min<std::size_t>(frames, wave.size() - _click_playhead);
            const float gain = volume_.load(std::memory_order_relaxed);
            const float* src = wave.data() + _click_playhead;
            for (std::size_t i = 0; i < m; ++i) {
                const float v = src[i] * gain;
                for (std::size_t c = 0; c < ch; ++c) out[i * ch + c] = v;
            }
            _click_playhead += m;
            if (_click_playhead >= wave.size()) _click_playhead = NO_PLAYHEAD;
        }
    }
    published_wave_.store(static_cast<std::uint8_t>(_click_current_waveform), std::memory_order_release);
    published_playhead_.store(_click_playhead == NO_PLAYHEAD ? -1 : static_cast<std::int64_t>(_click_playhead),
                              std::memory_order_release);
    // Stored last, so a thread that sees the new count also sees a playhead and wave at least as
    // recent.
    published_taken_.store(taken_, std::memory_order_release);
}

std::optional<std::size_t> ClickVoice::playhead() const {
    const std::int64_t p = published_playhead_.load(std::memory_order_acquire);
    if (p < 0) return std::nullopt;
    return static_cast<std::size_t>(p);
}

}  // namespace ritmora::audio
