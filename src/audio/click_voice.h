#pragma once
// The click's two waveforms and its playback: the trigger handed from the UI thread to the
// output callback, and the callback's rendering of one block.
// Thread contract: prepare() while no stream plays this voice; trigger(), silence() and
// set_volume() on the UI thread; render() on the output thread. The trigger travels in one
// atomic word: the callback never waits, never allocates, and never overwrites a trigger with its
// own playhead, which it keeps to itself. playhead() and current() may be read from any thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace ritmora::audio {

class ClickVoice {
public:
    static constexpr double CLICK_S = 0.03;      // length of either click
    static constexpr double DECAY_PER_S = 80.0;  // envelope exp(-80 t)
    static constexpr double HIGH_HZ = 1500.0;    // the downbeat
    static constexpr double LOW_HZ = 750.0;      // every other beat

    enum class Wave : std::uint8_t { None = 0, High = 1, Low = 2 };

    // sin(2 pi freq t) exp(-80 t) at t = k 0.03 / n, for n = rate x 0.03 truncated samples.
    static std::vector<float> make_waveform(int rate, double freq_hz);

    // Builds both clicks for `rate`, makes the high one current and silent.
    void prepare(int rate);
    // Other waveforms (tests); the same rules as prepare().
    void prepare(std::vector<float> high, std::vector<float> low);

    // Makes `w` (High or Low) current from its first sample with the next block; a click still
    // playing is cut off. None silences the current click at the next block.
    void trigger(Wave w);
    void silence() { trigger(Wave::None); }
    // The gain of the next blocks; clamped to 0..1, anything not a number counts as 0.
    void set_volume(double v);

    // The output callback: silence on every channel, then the next samples of the current click
    // times the volume on all channels alike.
    void render(float* interleaved, unsigned long frames, int channels) noexcept;

    // Where the callback stands after its last block: the next sample to play, or none.
    std::optional<std::size_t> playhead() const;
    Wave current() const { return static_cast<Wave>(published_wave_.load(std::memory_order_acquire)); }
    // Triggers the callback has taken up so far, each exactly once.
    std::uint64_t triggers_taken() const { return published_taken_.load(std::memory_order_acquire); }
    const std::vector<float>& waveform(Wave w) const {
        return w == Wave::Low ? _click_waveform_lo : _click_waveform_hi;
    }

private:
    // UI thread: the trigger word is (trigger number << 8) | wave.
    std::uint64_t next_trigger_ = 0;
    std::atomic<std::uint64_t> trigger_word_{0};
    std::atomic<float> volume_{0.5f};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    static_assert(std::atomic<float>::is_always_lock_free);

    std::vector<float> _click_waveform_hi, _click_waveform_lo;

    // Output thread only (and prepare(), while no stream plays).
    static constexpr std::size_t NO_PLAYHEAD = static_cast<std::size_t>(-1);
    std::uint64_t seen_trigger_ = 0;
    Wave _click_current_waveform = Wave::High;
    std::size_t _click_playhead = NO_PLAYHEAD;
    std::uint64_t taken_ = 0;

    // Written by the output thread after each block.
    std::atomic<std::int64_t> published_playhead_{-1};
    std::atomic<std::uint8_t> published_wave_{static_cast<std::uint8_t>(Wave::High)};
    std::atomic<std::uint64_t> published_taken_{0};
};

}  // namespace ritmora::audio
