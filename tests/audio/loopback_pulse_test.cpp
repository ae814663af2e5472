// The Linux loopback facility on the virtual sound card: every sink is listed under its
// description, recording one reads what it plays, and a sound server that goes away ends every
// call with an error in bounded time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "audio/loopback.h"
#include "audio_rig.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Plays a generated tone into a virtual sink while a loopback recorder reads the same sink, then
// compares peak and duration with what was written. The fixture's tests share one rig and each get
// a new facility, with thread_init before its use and thread_exit after. An endpoint is looked up
// in a listing by name and loopback flag, and that entry is what open takes. The server-loss test
// stays outside the fixture with a rig of its own, since it kills the server it talks to.
constexpr unsigned long HOP = 256;
constexpr double TONE_HZ = 440.0;
constexpr float TONE_PEAK = 0.5f;
constexpr double TONE_S = 1.0;
constexpr double CALL_LIMIT_S = 4.0;  // the facility's own bounds are 3 s, plus a margin for load

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// The flag is part of the key because an output and its loopback carry the same name. The result
// points into eps, so the vector must outlive it; null means no match.
const audio::LoopbackEndpoint* find(const std::vector<audio::LoopbackEndpoint>& eps, const std::string& name,
                                    bool loopback) {
    for (const auto& e : eps)
        if (e.name == name && e.is_loopback == loopback) return &e;
    return nullptr;
}

// A stereo tone file.
std::filesystem::path write_tone(const TempDir& dir, int rate) {
    AudioFile tone;
    tone.rate = rate;
    tone.channels = 2;
    // Counts frames, not samples: at 48000 Hz this is 48000 frames and 96000 interleaved samples.
    const long n = std::lround(TONE_S * rate);
    for (long i = 0; i < n; ++i) {
        const float v =
            TONE_PEAK * static_cast<float>(std::sin(2.0 * std::numbers::pi * TONE_HZ * static_cast<double>(i) / rate));
        // The same value goes to left and right, so both channels have the same peak.
        tone.samples.push_back(v);
        tone.samples.push_back(v);
    }
    const auto path = dir.path() / "tone.wav";
    write_excerpt(tone, 0, n, path);
    return path;
}

class PulseLoopback : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the rig is started once and not per test.
    static void SetUpTestSuite() { rig_ = new AudioRig(); }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override {
        // The skip returns before lb_ is set, and TearDown still runs, hence its null check.
        if (!rig_->ready()) GTEST_SKIP() << rig_->why_not();
        lb_ = audio::make_system_loopback();
        audio::LoopbackError err;
        ASSERT_TRUE(lb_->thread_init(&err)) << err.text;
    }
    void TearDown() override {
        if (lb_) lb_->thread_exit();
    }
    static AudioRig* rig_;
    std::unique_ptr<audio::LoopbackFacility> lb_;
};
AudioRig* PulseLoopback::rig_ = nullptr;

TEST_F(PulseLoopback, ListsEverySinkUnderItsDescriptionWithItsChannelsAndName) {
    audio::LoopbackError err;
    const auto capture = lb_->capture_endpoints(&err);
    EXPECT_TRUE(err.text.empty()) << err.text;
    const auto outputs = lb_->output_endpoints(&err);
    EXPECT_TRUE(err.text.empty()) << err.text;
    struct Case {
        const char* description;
        const char* sink;
    };
    for (const Case c : {Case{"RigOut", "rig_out"}, Case{"RigIn", "rig_in"}}) {
        SCOPED_TRACE(c.description);
        const auto* lb = find(capture, c.description, true);
        ASSERT_TRUE(lb);
        // The name is the sink's description, while the id is the sink's own name.
        EXPECT_EQ(lb->id, c.sink);
        EXPECT_EQ(lb->channels, 2);
        const auto* out = find(outputs, c.description, false);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->id, lb->id) << "the output and its loopback are one endpoint";
        EXPECT_TRUE(lb_->known_as(*lb, c.sink)) << "PortAudio's ALSA device of the sink carries the sink's name";
        // The negative case: known_as must not simply accept every name.
        EXPECT_FALSE(lb_->known_as(*lb, "RigMic"));
    }
    // The microphone is an ordinary input, and no monitor is listed twice.
    const auto* mic = find(capture, "RigMic", false);
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->id, "rig_mic");
    for (const auto& e : capture) EXPECT_EQ(e.id.find(".monitor"), std::string::npos) << e.id;
    // The default sink (rig_out) is what the "pulse" and "default" ALSA devices play into.
    EXPECT_TRUE(lb_->known_as(*find(capture, "RigOut", true), "pulse"));
    EXPECT_TRUE(lb_->known_as(*find(capture, "RigOut", true), "default"));
    EXPECT_FALSE(lb_->known_as(*find(capture, "RigIn", true), "pulse"));
}

TEST_F(PulseLoopback, RecordsWhatTheOutputPlaysInRealTimeAtEachRate) {
    TempDir dir;
    const auto tone = write_tone(dir, 48000);
    audio::LoopbackError err;
    const auto capture = lb_->capture_endpoints(&err);
    const auto* ep = find(capture, "RigOut", true);
    ASSERT_TRUE(ep);
    // The file stays at 48000 Hz, so the recordings at 44100 and 96000 also go through resampling.
    for (int rate : {44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        // The recorder is opened before the player starts, so the beginning of the tone is not
        // missed.
        auto rec = lb_->open(*ep, rate, &err);
        ASSERT_TRUE(rec) << err.kind << ": " << err.text;
        ASSERT_EQ(rec->channels(), 2);
        std::vector<float> block(HOP * 2);
        Player player(tone, "rig_out");
        ASSERT_TRUE(player.started());
        // Rounded down to whole hops so that the loop ends exactly on total: at 44100 Hz, 110250
        // frames become 430 hops or 110080 frames. The extra 1.5 s leaves room for the player's
        // start-up and for silence around the tone.
        const unsigned long total = static_cast<unsigned long>((TONE_S + 1.5) * rate) / HOP * HOP;
        float peak = 0.0f;
        double loud_frames = 0;
        const auto t0 = Steady::now();
        for (unsigned long got = 0; got < total; got += HOP) {
            ASSERT_TRUE(rec->read(block.data(), HOP, &err)) << err.text;
            float block_peak = 0.0f;
            for (float v : block) block_peak = std::max(block_peak, std::fabs(v));
            peak = std::max(peak, block_peak);
            // A block counts as tone when its peak is above 0.25. Even at 96000 Hz a hop lasts
            // 2.67 ms, longer than the 2.27 ms period of 440 Hz, so a block inside the tone
            // contains a full swing. A block at either edge counts whole or not at all.
            if (block_peak > TONE_PEAK / 2) loud_frames += HOP;
        }
        const double elapsed = seconds_since(t0);
        EXPECT_TRUE(player.wait(5s));
        std::printf("[ loopback ] %d Hz: %lu frames in %.3f s, peak %.3f, %.2f s of tone\n", rate, total, elapsed, peak,
                    loud_frames / rate);
        EXPECT_NEAR(peak, TONE_PEAK, 0.06);  // resampling may overshoot a little
        // Accepts 0.9 to 1.1 s, so a cut or repeated tone fails although its peak would be right.
        EXPECT_NEAR(loud_frames / rate, TONE_S, 0.1) << "the whole tone, once";
        // The allowed time is the audio's own length of about 2.5 s plus one second, at every
        // rate.
        EXPECT_LT(elapsed, static_cast<double>(total) / rate + 1.0) << "reads keep up with real time";
    }
}

TEST_F(PulseLoopback, AnOutputThatIsGoneCannotBeOpened) {
    audio::LoopbackEndpoint ep;
    ep.name = "Gone";
    ep.id = "no_such_sink";
    ep.is_loopback = true;
    ep.channels = 2;
    audio::LoopbackError err;
    // The endpoint is built by hand, as if its sink had vanished after listing. The error has to
    // quote the name the user saw, not the id.
    EXPECT_FALSE(lb_->open(ep, 44100, &err));
    EXPECT_NE(err.text.find("'Gone'"), std::string::npos) << err.text;
    // The temporary listing lives until the end of this full expression, so the pointer from find
    // is still valid during open.
    EXPECT_FALSE(lb_->open(*find(lb_->capture_endpoints(&err), "RigOut", true), 0, &err)) << "no rate, no recorder";
}

TEST(PulseLoopbackServer, GoingAwayEndsRecordingAndListingWithAnErrorInBoundedTime) {
    AudioRig rig(AudioRig::Kind::Private);
    if (!rig.ready()) GTEST_SKIP() << rig.why_not();
    auto lb = audio::make_system_loopback();
    audio::LoopbackError err;
    const auto capture = lb->capture_endpoints(&err);
    const auto* ep = find(capture, "RigOut", true);
    ASSERT_TRUE(ep) << err.text;
    auto rec = lb->open(*ep, 48000, &err);
    ASSERT_TRUE(rec) << err.text;
    std::vector<float> block(HOP * 2);
    // Twenty hops, about 107 ms at 48000 Hz, prove that recording works before the server is
    // killed.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(rec->read(block.data(), HOP, &err)) << err.text;

    rig.kill_server();
    auto t0 = Steady::now();
    bool failed = false;
    // Reads may still succeed for a while after the kill, so it loops until the first failure. The
    // cap of 2000 hops is about 10.7 s of audio, which keeps the loop finite if no read ever
    // fails.
    for (int i = 0; i < 2000 && !failed; ++i) failed = !rec->read(block.data(), HOP, &err);
    const double read_s = seconds_since(t0);
    std::printf("[ gone     ] the read failed %.3f s after the server went: %s: %s\n", read_s, err.kind.c_str(),
                err.text.c_str());
    EXPECT_TRUE(failed);
    EXPECT_LT(read_s, CALL_LIMIT_S);
    EXPECT_FALSE(err.text.empty());

    for (int step = 0; step < 2; ++step) {
        // Cleared on each pass, so that text left by an earlier failure cannot satisfy the check
        // below.
        err = {};
        t0 = Steady::now();
        // Step 0 lists and step 1 opens; both must come back empty-handed within the limit.
        const bool empty = step == 0 ? lb->capture_endpoints(&err).empty() : !lb->open(*ep, 48000, &err);
        EXPECT_TRUE(empty);
        EXPECT_LT(seconds_since(t0), CALL_LIMIT_S);
        EXPECT_FALSE(err.text.empty());
    }
}

}  // namespace
}  // namespace ritmora::test
