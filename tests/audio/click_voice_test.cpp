// The click's waveforms and the hand-over of a trigger from the UI thread to the output callback.
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/click_voice.h"

namespace ritmora::test {
namespace {

using audio::ClickVoice;
using Wave = ClickVoice::Wave;

TEST(ClickWaveform, LengthPeakFrequencyAndEnvelopeAtEachRate) {
    struct Case {
        int rate;
        double freq;
        std::size_t length;
    };
    for (const Case c :
         {Case{44100, 1500, 1323}, Case{44100, 750, 1323}, Case{48000, 1500, 1440}, Case{48000, 750, 1440},
          Case{96000, 1500, 2880}, Case{22050, 750, 661}, Case{8000, 1500, 240}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.freq << " Hz");
        const auto w = ClickVoice::make_waveform(c.rate, c.freq);
        ASSERT_EQ(w.size(), c.length);
        const double n = static_cast<double>(w.size());
        float peak = 0.0f;
        int crossings = 0;
        for (std::size_t k = 0; k < w.size(); ++k) {
            const double t = static_cast<double>(k) * 0.03 / n;
            EXPECT_NEAR(w[k], std::sin(2 * std::numbers::pi * c.freq * t) * std::exp(-80 * t), 1e-6) << k;
            peak = std::max(peak, std::fabs(w[k]));
            if (k > 0 && (w[k - 1] < 0) != (w[k] < 0)) ++crossings;
        }
        EXPECT_EQ(w[0], 0.0f);
        EXPECT_LE(peak, 1.0f);
        EXPECT_GT(peak, 0.8f);  // the first half wave, before the envelope has fallen much
        EXPECT_NEAR(crossings, 2 * c.freq * 0.03, 2) << "the pitch";
        // The envelope has fallen to about 0.09 by the end.
        float tail = 0.0f;
        for (std::size_t k = w.size() * 9 / 10; k < w.size(); ++k) tail = std::max(tail, std::fabs(w[k]));
        EXPECT_LT(tail, 0.12f);
        EXPECT_GT(tail, 0.05f);
    }
    EXPECT_TRUE(ClickVoice::make_waveform(0, 1500).empty());
}

// Renders one block and returns channel 0 of it.
std::vector<float> block(ClickVoice& v, unsigned long frames, int channels = 2) {
    std::vector<float> out(frames * channels, 7.0f);  // anything the callback leaves would show
    v.render(out.data(), frames, channels);
    std::vector<float> ch0(frames);
    for (unsigned long i = 0; i < frames; ++i) {
        ch0[i] = out[i * channels];
        for (int c = 1; c < channels; ++c) EXPECT_EQ(out[i * channels + c], ch0[i]) << "every channel alike";
    }
    return ch0;
}

// Waveforms whose samples tell their position: 1, 2, 3 ... and -1, -2, -3 ...
void ramp(ClickVoice& v, std::size_t n) {
    std::vector<float> hi(n), lo(n);
    for (std::size_t i = 0; i < n; ++i) {
        hi[i] = static_cast<float>(i + 1);
        lo[i] = -static_cast<float>(i + 1);
    }
    v.prepare(std::move(hi), std::move(lo));
    v.set_volume(1.0);
}

TEST(ClickVoice, SilentUntilTriggeredThenPlaysOnceAcrossBlocks) {
    ClickVoice v;
    ramp(v, 10);
    EXPECT_EQ(v.current(), Wave::High);
    EXPECT_FALSE(v.playhead());
    EXPECT_EQ(block(v, 4), std::vector<float>(4, 0.0f));
    v.trigger(Wave::Low);
    EXPECT_EQ(block(v, 4), (std::vector<float>{-1, -2, -3, -4}));
    EXPECT_EQ(v.playhead(), 4u);
    EXPECT_EQ(v.current(), Wave::Low);
    EXPECT_EQ(block(v, 4), (std::vector<float>{-5, -6, -7, -8}));
    EXPECT_EQ(block(v, 4), (std::vector<float>{-9, -10, 0, 0})) << "the rest of the block is silence";
    EXPECT_FALSE(v.playhead()) << "at the end the playhead becomes none";
    EXPECT_EQ(block(v, 4), std::vector<float>(4, 0.0f)) << "played once";
    EXPECT_EQ(v.triggers_taken(), 1u);
}

TEST(ClickVoice, TriggerHandOverTable) {
    // Each step: what the UI thread does before a block of 4 frames, and the block heard.
    enum class Ui { Nothing, High, Low, Silence };
    struct Step {
        Ui ui;
        std::vector<float> heard;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a trigger during a click restarts it from its first sample",
         {{Ui::High, {1, 2, 3, 4}}, {Ui::High, {1, 2, 3, 4}}, {Ui::Nothing, {5, 6, 0, 0}}}},
        {"the low click cuts off the high one",
         {{Ui::High, {1, 2, 3, 4}}, {Ui::Low, {-1, -2, -3, -4}}, {Ui::Nothing, {-5, -6, 0, 0}}}},
        {"silencing cuts a click off at the next block",
         {{Ui::Low, {-1, -2, -3, -4}}, {Ui::Silence, {0, 0, 0, 0}}, {Ui::Nothing, {0, 0, 0, 0}}}},
        {"a trigger after silencing plays", {{Ui::Silence, {0, 0, 0, 0}}, {Ui::High, {1, 2, 3, 4}}}},
        {"a trigger after the end plays again",
         {{Ui::High, {1, 2, 3, 4}}, {Ui::Nothing, {5, 6, 0, 0}}, {Ui::High, {1, 2, 3, 4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClickVoice v;
        ramp(v, 6);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            switch (c.steps[i].ui) {
                case Ui::High: v.trigger(Wave::High); break;
                case Ui::Low: v.trigger(Wave::Low); break;
                case Ui::Silence: v.silence(); break;
                case Ui::Nothing: break;
            }
            EXPECT_EQ(block(v, 4), c.steps[i].heard) << "block " << i;
        }
    }
}

TEST(ClickVoice, VolumeScalesAtPlaybackAndIsClamped) {
    struct Case {
        double volume;
        float gain;
    };
    for (const Case c : {Case{1.0, 1.0f}, Case{0.5, 0.5f}, Case{0.125, 0.125f}, Case{0.0, 0.0f}, Case{-0.5, 0.0f},
                         Case{7.0, 1.0f}, Case{std::nan(""), 0.0f}}) {
        SCOPED_TRACE(c.volume);
        ClickVoice v;
        ramp(v, 4);
        v.set_volume(c.volume);
        v.trigger(Wave::High);
        EXPECT_EQ(block(v, 4), (std::vector<float>{1 * c.gain, 2 * c.gain, 3 * c.gain, 4 * c.gain}));
    }
    // The real waveforms are stored unscaled.
    ClickVoice v;
    v.prepare(48000);
    v.set_volume(0.25);
    EXPECT_EQ(v.waveform(Wave::High), ClickVoice::make_waveform(48000, ClickVoice::HIGH_HZ));
    EXPECT_EQ(v.waveform(Wave::Low), ClickVoice::make_waveform(48000, ClickVoice::LOW_HZ));
}

TEST(ClickVoice, PrepareForANewStreamStartsSilentWithTheHighClick) {
    ClickVoice v;
    ramp(v, 8);
    v.trigger(Wave::Low);
    block(v, 2);
    v.prepare(44100);
    EXPECT_EQ(v.current(), Wave::High);
    EXPECT_FALSE(v.playhead());
    EXPECT_EQ(block(v, 4), std::vector<float>(4, 0.0f)) << "the old trigger does not carry over";
}

// The output thread renders blocks as fast as it can while the UI thread triggers at random
// moments, each trigger once the previous one was taken up. Every trigger is taken up exactly
// once, and the click restarts from its first sample at exactly that block, never elsewhere.
TEST(ClickVoice, ConcurrentTriggersAreNeitherLostNorPlayedTwice) {
    constexpr std::size_t LEN = 64;
    constexpr unsigned long FRAMES = 16;
    constexpr std::uint64_t TRIGGERS = 5000;
    ClickVoice v;
    ramp(v, LEN);
    std::atomic<bool> done{false};
    std::uint64_t restarts = 0, bad = 0;
    std::thread audio([&] {
        std::vector<float> out(FRAMES);
        float prev_last = 0.0f;
        while (!done.load()) {
            v.render(out.data(), FRAMES, 1);
            if (out[0] == 1.0f || out[0] == -1.0f) {
                ++restarts;
            } else if (out[0] != 0.0f && std::fabs(out[0]) != std::fabs(prev_last) + 1.0f) {
                ++bad;  // neither a restart nor the continuation of the last block
            }
            prev_last = out[FRAMES - 1];
        }
    });
    for (std::uint64_t i = 0; i < TRIGGERS; ++i) {
        v.trigger(i % 4 == 0 ? Wave::High : Wave::Low);
        while (v.triggers_taken() < i + 1) std::this_thread::yield();
    }
    done = true;
    audio.join();
    EXPECT_EQ(v.triggers_taken(), TRIGGERS);
    EXPECT_EQ(restarts, TRIGGERS);
    EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace ritmora::test
