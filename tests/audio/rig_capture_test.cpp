// Real capture on the virtual sound card: a clip played into rig_in comes back through rig_mic.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/input_stream.h"
#include "audio/portaudio_system.h"
#include "audio_rig.h"
#include "engine/bpm_engine.h"
#include "level_match.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* CLIP = "sp_electric.flac";  // its channels differ by about 3 dB
constexpr double EXCERPT_S = 6.0;
constexpr unsigned long HOP = 256;
constexpr int MAX_CHANNELS = 64;
constexpr size_t MAX_BLOCKS = 4000;  // 21 s of 256-frame blocks at 48 kHz
constexpr double WINDOW_S = 0.5;
constexpr double FLOOR_DBFS = -45.0;  // quieter windows are not compared
constexpr double LEVEL_TOLERANCE_DB = 1.0;
constexpr auto LEAD_IN = 300ms;  // capture before the clip starts
constexpr auto TAIL = 400ms;     // capture after the player has ended
constexpr auto PLAYER_LIMIT = 15s;
constexpr double REAL_TIME_TOLERANCE = 0.03;  // relative; blocks arrive in bursts of a few ms

class RigCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rig_ = new AudioRig();
        if (rig_->ready() && rig_->started_here()) std::printf("[ rig      ] started in %.2f s\n", rig_->startup_s());
    }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override {
        if (!rig_->ready()) GTEST_SKIP() << rig_->why_not();
        if (audio_dir().empty() || !std::filesystem::exists(audio_dir() / CLIP))
            GTEST_SKIP() << CLIP << " not found next to the project";
        AudioFile clip = read_audio(audio_dir() / CLIP);
        long n = std::min(clip.frames(), std::lround(EXCERPT_S * clip.rate));
        excerpt_.rate = clip.rate;
        excerpt_.channels = clip.channels;
        excerpt_.samples.assign(clip.samples.begin(), clip.samples.begin() + n * clip.channels);
        wav_ = dir_.path() / "excerpt.wav";
        write_excerpt(excerpt_, 0, n, wav_);
    }

    // Index of an input device in PortAudio's list (needs a live session).
    static std::optional<int> device_index(const std::string& name) {
        for (const auto& d : audio::list_devices())
            if (d.name == name && d.max_input_channels > 0) return d.index;
        return std::nullopt;
    }
    static std::optional<int> rig_mic() { return device_index("rig_mic"); }

    void expect_stream_follows_file(const std::string& device, int channels, bool through_server);

    // Plays the excerpt in real time and waits a little longer for its last blocks.
    void play_excerpt() {
        std::this_thread::sleep_for(LEAD_IN);
        Player player(wav_);
        ASSERT_TRUE(player.started()) << "paplay could not be started";
        ASSERT_TRUE(player.wait(PLAYER_LIMIT)) << "paplay did not end in time";
        EXPECT_EQ(player.exit_status(), 0);
        std::this_thread::sleep_for(TAIL);
    }

    void expect_levels_follow_file(const LevelTrace& trace, double rate) {
        LevelMatch m = match_levels(trace, rate, excerpt_, WINDOW_S, FLOOR_DBFS);
        ASSERT_TRUE(m.aligned) << "no sound arrived from the clip";
        std::printf("[ levels   ] clip at capture frame %ld, %d windows of %.1f s\n", m.offset_frames, m.windows,
                    WINDOW_S);
        for (size_t c = 0; c < m.max_abs_db.size(); ++c)
            std::printf("[ levels   ] channel %zu: mean %+.3f dB, worst window %.3f dB\n", c, m.mean_db[c],
                        m.max_abs_db[c]);
        std::printf("[ levels   ] single blocks: median |diff| %.3f dB, 95th percentile %.3f dB\n",
                    m.block_median_abs_db, m.block_p95_abs_db);
        if (!m.extra_channel_db.empty())
            std::printf("[ levels   ] %zu further channels, first at %.1f dBFS\n", m.extra_channel_db.size(),
                        m.extra_channel_db.front());
        EXPECT_GE(m.windows, static_cast<int>(EXCERPT_S / WINDOW_S) - 2);
        ASSERT_EQ(m.max_abs_db.size(), static_cast<size_t>(excerpt_.channels));
        for (size_t c = 0; c < m.max_abs_db.size(); ++c)
            EXPECT_LE(m.max_abs_db[c], LEVEL_TOLERANCE_DB) << "channel " << c;
    }

    static AudioRig* rig_;
    TempDir dir_;
    AudioFile excerpt_;
    std::filesystem::path wav_;
};

AudioRig* RigCapture::rig_ = nullptr;

// The input stream on `device`: hop-sized blocks in real time, increasing capture times, levels
// that follow the file, `channels` channels; recorded on the sound server's own interface or not.
void RigCapture::expect_stream_follows_file(const std::string& device, int channels, bool through_server) {
    audio::PortAudioSession pa;
    ASSERT_TRUE(pa.ok()) << pa.error();
    auto index = device_index(device);
    ASSERT_TRUE(index) << "PortAudio does not list " << device;
    auto info = audio::device_info(*index);
    ASSERT_TRUE(info);

    LevelTrace trace(MAX_CHANNELS, MAX_BLOCKS);
    audio::InputStream in;
    auto err = in.open(*index, HOP, [&trace](const audio::InputBlock& b) {
        std::array<float, MAX_CHANNELS> rms{};
        int ch = std::min(b.channels, MAX_CHANNELS);
        block_rms(b.interleaved, b.frames, ch, rms.data());
        trace.add(rms.data(), ch, b.frames, b.adc_time);
    });
    ASSERT_FALSE(err) << *err;
    EXPECT_TRUE(in.is_open());
    EXPECT_EQ(in.through_server(), through_server);
    EXPECT_EQ(in.rate(), std::trunc(info->default_samplerate));
    EXPECT_EQ(in.channels(), channels);
    ASSERT_NO_FATAL_FAILURE(play_excerpt());
    EXPECT_EQ(in.failure(), std::nullopt);
    in.close();
    EXPECT_FALSE(in.is_open());

    const size_t n = trace.blocks();
    ASSERT_GT(n, 0u);
    EXPECT_EQ(trace.dropped(), 0u);
    EXPECT_EQ(trace.channels(), in.channels());
    size_t off_size = 0, adc_backwards = 0;
    for (size_t b = 0; b < n; ++b) {
        if (trace.frames(b) != HOP) ++off_size;
        if (b > 0 && trace.adc_time(b) <= trace.adc_time(b - 1)) ++adc_backwards;
    }
    std::printf("[ blocks   ] %s: %zu blocks at %.0f Hz x %d ch, %zu not of %lu frames; %.1f frames/s of wall time\n",
                device.c_str(), n, in.rate(), in.channels(), off_size, HOP, trace.frames_per_second());
    EXPECT_EQ(off_size, 0u);
    // The sound server estimates the capture time from its latency; under heavy load an estimate
    // can repeat or step back now and then, which the clock-drift measure ignores.
    EXPECT_LE(adc_backwards, n / 100) << "inputBufferAdcTime must increase";
    EXPECT_GT(trace.adc_time(n - 1), 0.0);
    EXPECT_NEAR(trace.frames_per_second(), in.rate(), REAL_TIME_TOLERANCE * in.rate()) << "not real time";
    expect_levels_follow_file(trace, in.rate());
}

TEST_F(RigCapture, InputStreamDeliversHopSizedBlocksWhoseLevelsFollowTheFile) {
    audio::PortAudioSession pa;
    ASSERT_TRUE(pa.ok()) << pa.error();
    const auto mic = rig_mic();
    ASSERT_TRUE(mic) << "PortAudio does not list rig_mic";
    const auto info = audio::device_info(*mic);
    ASSERT_TRUE(info);
    expect_stream_follows_file("rig_mic", std::max(1, info->max_input_channels), false);
}

// The sound server's own ALSA device, whose default source is the rig's microphone: recorded on
// the server's interface, in the server's two channels.
TEST_F(RigCapture, SoundServerDeviceRecordsOnTheServersInterfaceWithTheSameBlocksAndLevels) {
    expect_stream_follows_file("pulse", audio::SOUND_SERVER_CHANNELS, true);
}

// The engine's own device path: the same file through on_level, at the configured hop.
TEST_F(RigCapture, EngineReportsLevelsOfThePlayedFileAtTheConfiguredHop) {
    audio::PortAudioSession pa;  // keeps the device list (and so the index) as it is
    ASSERT_TRUE(pa.ok()) << pa.error();
    auto mic = rig_mic();
    ASSERT_TRUE(mic) << "PortAudio does not list rig_mic";
    auto info = audio::device_info(*mic);
    ASSERT_TRUE(info);
    const double rate = std::trunc(info->default_samplerate);

    LevelTrace trace(MAX_CHANNELS, MAX_BLOCKS);
    std::atomic<long> odf_frames{0};
    std::mutex error_mutex;
    std::string error;
    EngineParams params;
    params.device_index = *mic;
    params.buffer_size = 2 * static_cast<int>(HOP);
    params.hop_size = static_cast<int>(HOP);
    EngineCallbacks cb;
    cb.on_beat = [] {};
    cb.on_bpm = [](std::optional<double>) {};
    cb.on_error = [&](const std::string& text) {
        std::lock_guard lock(error_mutex);
        error = text;
    };
    cb.on_level = [&trace](std::span<const float> levels) {
        trace.add(levels.data(), static_cast<int>(levels.size()), HOP, 0.0);
    };
    cb.on_debug_odf = [&odf_frames](double, double, bool) { odf_frames.fetch_add(1); };

    BPMEngine engine(params, cb);
    engine.start();
    ASSERT_NO_FATAL_FAILURE(play_excerpt());
    engine.stop();
    {
        std::lock_guard lock(error_mutex);
        ASSERT_EQ(error, "");
    }

    const size_t n = trace.blocks();
    ASSERT_GT(n, 0u);
    EXPECT_EQ(trace.dropped(), 0u);
    EXPECT_EQ(trace.channels(), std::max(1, info->max_input_channels)) << "one level per input channel";
    EXPECT_EQ(odf_frames.load(), static_cast<long>(n)) << "every block is one analysed frame";
    // on_level does not carry the frame count: at the configured hop, the blocks add up to the
    // time that passed (another block size would be off by a factor of two or more).
    std::printf("[ blocks   ] engine: %zu blocks, at %lu frames each %.1f frames/s of wall time\n", n, HOP,
                trace.frames_per_second());
    EXPECT_NEAR(trace.frames_per_second(), rate, REAL_TIME_TOLERANCE * rate) << "blocks are not of " << HOP;
    expect_levels_follow_file(trace, rate);
}

}  // namespace
}  // namespace ritmora::test
