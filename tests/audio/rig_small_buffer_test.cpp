// The engine's device path at the smallest offered buffer on the virtual sound card: a minute of
// music played in real time loses no input and gives the tempo that the default buffer gives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/input_stream.h"
#include "audio/portaudio_system.h"
#include "audio_rig.h"
#include "engine/bpm_engine.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

using namespace std::chrono_literals;

// Plays a minute of music once to two engines with different buffer sizes, then compares input
// loss and the last reported tempo. Two further tests open input streams directly, to check the
// prepare call and the channel count on sound server devices. Each test keeps a PortAudio session
// alive from the device lookup until its streams are done, because the index refers to that
// session's list. Callbacks pass results to the test thread through a mutex or atomics, or through
// plain variables read after close.
constexpr const char* CLIP = "sp_garzul.flac";  // a seamless 120 BPM loop of 30 s
constexpr double PLAY_S = 60.0;
// The two engines are compared with each other, not with the clip's nominal tempo.
constexpr double SAME_VERDICT_BPM = 0.5;
constexpr auto PLAYER_LIMIT = 90s;
constexpr auto LEAD_IN = 300ms;

// One engine on the rig's microphone; what it reported and when.
struct Listening {
    explicit Listening(int device, int buffer_size) {
        EngineParams p;
        p.device_index = device;
        p.buffer_size = buffer_size;
        // The hop is half the buffer: 64 frames for a buffer of 128, and 256 for one of 512.
        p.hop_size = buffer_size / 2;
        EngineCallbacks cb;
        cb.on_beat = [] {};
        cb.on_level = [](std::span<const float>) {};
        // The callbacks hold this, so the object must stay at its address while the engine exists;
        // the mutex member already rules out copying and moving.
        cb.on_error = [this](const std::string& t) {
            std::lock_guard lock(m);
            error = t;
        };
        cb.on_bpm = [this](std::optional<double> v) {
            std::lock_guard lock(m);
            bpms.push_back(v);
        };
        engine = std::make_unique<BPMEngine>(p, cb);
    }
    // The tempo in force at the end: the last report (none when it was "no tempo").
    std::optional<double> verdict() {
        std::lock_guard lock(m);
        // No report at all and a last report of "no tempo" give the same result, and back() must
        // not be called on an empty vector.
        if (bpms.empty()) return std::nullopt;
        return bpms.back();
    }
    std::mutex m;
    // Holds the latest error only; empty means that none was reported.
    std::string error;
    std::vector<std::optional<double>> bpms;
    // Declared last, so it is destroyed first, while the mutex, the text and the vector that its
    // callbacks use still exist.
    std::unique_ptr<BPMEngine> engine;
};

TEST(RigSmallBuffer, AMinuteOfMusicAt128FramesLosesNoInputAndGivesTheTempoOf512) {
    AudioRig rig;
    if (!rig.ready()) GTEST_SKIP() << rig.why_not();
    if (audio_dir().empty() || !std::filesystem::exists(audio_dir() / CLIP)) GTEST_SKIP() << CLIP << " not found";
    const AudioFile clip = read_audio(audio_dir() / CLIP);
    AudioFile looped = clip;
    const long want = std::lround(PLAY_S * clip.rate);
    // The copy keeps the clip's rate and channels; only the samples are rebuilt, from whole passes
    // of the clip until there are enough frames.
    looped.samples.clear();
    while (looped.frames() < want)
        looped.samples.insert(looped.samples.end(), clip.samples.begin(), clip.samples.end());
    TempDir dir;
    const std::filesystem::path wav = dir.path() / "minute.wav";
    // Cuts the last pass at exactly want frames, for example 2646000 at 44100 Hz.
    write_excerpt(looped, 0, want, wav);

    audio::PortAudioSession pa;
    ASSERT_TRUE(pa.ok()) << pa.error();
    std::optional<int> mic;
    for (const auto& d : audio::list_devices())
        if (d.name == "rig_mic" && d.max_input_channels > 0) mic = d.index;
    ASSERT_TRUE(mic) << "PortAudio does not list rig_mic";

    // Both buffer sizes listen to the same playback at once.
    Listening small(*mic, 128), standard(*mic, 512);
    // Both engines start before the player, so the lead-in is silence and neither misses the first
    // beats.
    small.engine->start();
    standard.engine->start();
    std::this_thread::sleep_for(LEAD_IN);
    const auto t0 = std::chrono::steady_clock::now();
    {
        Player player(wav);
        ASSERT_TRUE(player.started()) << "paplay could not be started";
        ASSERT_TRUE(player.wait(PLAYER_LIMIT)) << "paplay did not end in time";
        EXPECT_EQ(player.exit_status(), 0);
    }
    const double played_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Both engines are stopped before their error texts are read, since those reads do not take
    // the mutex.
    small.engine->stop();
    standard.engine->stop();
    EXPECT_EQ(small.error, "");
    EXPECT_EQ(standard.error, "");

    const std::optional<double> v128 = small.verdict(), v512 = standard.verdict();
    std::printf(
        "[ buffer   ] %.1f s played; 128: %lld overflows, %lld skipped updates, verdict %.2f BPM; "
        "512: %lld overflows, verdict %.2f BPM\n",
        played_s, small.engine->input_overflows(), small.engine->skipped_updates(), v128.value_or(0.0),
        standard.engine->input_overflows(), v512.value_or(0.0));
    // Makes sure the music really ran for its full length: a player that ended early would make
    // the zero loss counts below meaningless.
    EXPECT_GE(played_s, PLAY_S - 1.0);
    EXPECT_EQ(small.engine->input_overflows(), 0) << "PortAudio lost input at 128 frames";
    EXPECT_EQ(small.engine->skipped_updates(), 0);
    // Must be fatal, because the next line dereferences both values.
    ASSERT_TRUE(v128 && v512) << "no tempo in force at the end";
    // Verdicts of 119.8 and 120.2 pass, being 0.4 apart; 119.5 and 120.2 do not.
    EXPECT_NEAR(*v128, *v512, SAME_VERDICT_BPM);
}

TEST(RigStreamSetUp, PreparedAtTheStreamsOwnRateAndChannelsBeforeItsFirstBlock) {
    AudioRig rig;
    if (!rig.ready()) GTEST_SKIP() << rig.why_not();
    audio::PortAudioSession pa;
    ASSERT_TRUE(pa.ok()) << pa.error();
    std::optional<int> mic;
    for (const auto& d : audio::list_devices())
        if (d.name == "rig_mic" && d.max_input_channels > 0) mic = d.index;
    ASSERT_TRUE(mic) << "PortAudio does not list rig_mic";
    // Starting at -1 tells "prepare never ran" apart from "prepare ran before any block", which
    // stores 0.
    std::atomic<int> blocks{0}, prepared{0}, blocks_before_prepare{-1};
    double prepared_rate = 0.0;
    int prepared_channels = 0;
    audio::InputStream in;
    const std::optional<std::string> err = in.open(
        *mic, 64, [&](const audio::InputBlock&) { blocks.fetch_add(1); },
        [&](double rate, int channels) {
            // Records how many blocks had arrived when prepare ran; the count goes on rising
            // afterwards, so it cannot be checked later.
            blocks_before_prepare.store(blocks.load());
            prepared.fetch_add(1);
            prepared_rate = rate;
            prepared_channels = channels;
        });
    ASSERT_FALSE(err) << *err;
    // Waits at most 200 x 10 ms, or 2 s, for ten blocks; if they do not come, the count check
    // below fails instead of the test hanging.
    for (int i = 0; i < 200 && blocks.load() < 10; ++i) std::this_thread::sleep_for(10ms);
    in.close();
    EXPECT_EQ(prepared.load(), 1);
    EXPECT_EQ(blocks_before_prepare.load(), 0);
    EXPECT_GE(blocks.load(), 10);
    // Exact equality is meant: prepare must receive the very rate that the stream reports, not a
    // requested or rounded one.
    EXPECT_EQ(prepared_rate, in.rate());
    EXPECT_EQ(prepared_channels, in.channels());
}

TEST(RigSoundServerDevices, OpenTheServersTwoChannelsNotThePluginsCount) {
    AudioRig rig;
    if (!rig.ready()) GTEST_SKIP() << rig.why_not();
    audio::PortAudioSession pa;
    ASSERT_TRUE(pa.ok()) << pa.error();
    // Counts the devices that were really checked, so that a loop with no match ends as a skip and
    // not as a pass.
    int tried = 0;
    for (const audio::DeviceInfo& d : audio::list_devices()) {
        if (d.max_input_channels <= 0 || !audio::is_sound_server_device(d.name, d.hostapi_name == "ALSA")) continue;
        ++tried;
        audio::InputStream in;
        // Zero means that no block has arrived yet, which is what the wait below polls for.
        std::atomic<int> channels{0};
        const std::optional<std::string> err =
            in.open(d.index, 256, [&](const audio::InputBlock& b) { channels.store(b.channels); });
        ASSERT_FALSE(err) << d.name << ": " << *err;
        std::printf("[ devices  ] %s reports %d input channels, opened with %d\n", d.name.c_str(), d.max_input_channels,
                    in.channels());
        // A plugin that reports 32 input channels must be opened with 2, and one that reports a
        // single channel with 1.
        EXPECT_EQ(in.channels(), std::min(2, d.max_input_channels)) << d.name;
        for (int i = 0; i < 200 && channels.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        in.close();
        // Compares what a delivered block carried with what the stream claims; if no block came,
        // the value is still 0 and this fails.
        EXPECT_EQ(channels.load(), in.channels()) << d.name << ": blocks carry the opened channels";
    }
    if (tried == 0) GTEST_SKIP() << "PortAudio lists none of the sound server's ALSA devices";
}

}  // namespace
}  // namespace ritmora::test
