// The whole road of a beat in the real application: a loop of known tempo played into the
// virtual sound card, heard by the program through PortAudio, and received as OSC on 127.0.0.1
// by a liblo receiver. Also measures how the /beat messages sit against the loop's true beats.
#include <sys/socket.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/input_stream.h"
#include "audio/portaudio_system.h"
#include "e2e_support.h"
#include "rig_audio.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loops cut on the downbeat, of exactly known tempo; the first 16 beats are played 4 times.
struct LoopCase {
    const char* name;
    const char* clip;
    double bpm;
    bool watch_no_beat;              // also wait for the end of the beat after the loop (some 17 s)
    const char* device = "rig_mic";  // the application's input; the reference listens to rig_mic
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.clip << " at " << c.bpm << " BPM"; }
constexpr double FIRST_BPM_LIMIT_S = 15.0;
constexpr double TEMPO_TOLERANCE = 0.02;
constexpr double PHASE_LIMIT_S = 0.1;     // a fifth of a beat: on the beat, not between two
constexpr double SETTLE_S = 3.0;          // after the first /bpm, before the phase is measured
constexpr double NO_BEAT_LIMIT_S = 30.0;  // after the loop ends: the ring empties, then 15 silent updates
constexpr float ONSET_LEVEL = 0.02f;      // the first sample louder than this marks the loop's start
constexpr unsigned long REF_BLOCK = 256;  // frames per block of the reference capture

// Listens to rig_mic beside the application and notes when the loop's first sound arrives.
class ReferenceCapture {
public:
    bool open(int device) {
        if (!pa_.ok()) return false;
        return !stream_.open(device, REF_BLOCK, [this](const audio::InputBlock& b) { on_block(b); });
    }
    ~ReferenceCapture() { stream_.close(); }
    bool found() const { return found_; }
    double adc_instant() const { return adc_; }    // PortAudio's capture time of that sample
    double wall_instant() const { return wall_; }  // the same sample by the callback's wall clock
    double adc_lag() const { return lag_; }        // callback wall clock minus the block's capture time

private:
    void on_block(const audio::InputBlock& b) {
        const double now = wall_now();
        if (found_) return;
        for (unsigned long i = 0; i < b.frames; ++i)
            for (int c = 0; c < b.channels; ++c)
                if (std::fabs(b.interleaved[i * b.channels + c]) > ONSET_LEVEL) {
                    adc_ = b.adc_time + static_cast<double>(i) / b.rate;
                    wall_ = now - static_cast<double>(b.frames - i) / b.rate;
                    lag_ = now - (b.adc_time + static_cast<double>(b.frames) / b.rate);
                    found_ = true;
                    return;
                }
    }

    audio::PortAudioSession pa_;
    audio::InputStream stream_;
    std::atomic<bool> found_{false};
    double adc_ = 0, wall_ = 0, lag_ = 0;
};

class LoopThroughTheRig : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopThroughTheRig, ReachesTheTargetsAtItsTempoAndOnItsBeats) {
    const LoopCase& lc = GetParam();
    const double true_bpm = lc.bpm;
    const double beat_s = 60.0 / lc.bpm;
    const std::string display = test_display();
    X11Client x(display);
    if (const std::string why = rig_app_unavailable(display, x); !why.empty()) GTEST_SKIP() << why;
    const fs::path clip_path = audio_dir() / lc.clip;
    if (audio_dir().empty() || !fs::exists(clip_path)) GTEST_SKIP() << lc.clip << " not found next to the project";

    TempDir work;
    const AudioFile clip = read_audio(clip_path);
    const fs::path loop_file = work.path() / "loop.wav";
    const long first_sound = write_loop(clip, beat_s, loop_file);
    ASSERT_GE(first_sound, 0);
    const double loop_len_s = LOOP_REPEATS * LOOP_BEATS * beat_s;

    OscLog rx;
    ASSERT_TRUE(rx.ok());
    Json config = rig_app_config(rx.port());

    ReferenceCapture ref;
    ASSERT_TRUE(ref.open(*rig_info().mic)) << "cannot capture rig_mic beside the application";
    if (const std::string device = lc.device; device != "rig_mic") {
        std::optional<int> index;
        for (const audio::DeviceInfo& d : audio::list_devices())
            if (d.name == device && d.max_input_channels > 0) index = d.index;
        if (!index) GTEST_SKIP() << "PortAudio lists no input named " << device;
        config["audio_device_index"] = *index;
        config["audio_device_name"] = device;
    }

    TempDir home;
    LaunchedApp app(home.path(), display, config);
    std::string why;
    ASSERT_TRUE(app.wait_listening(x, &why)) << why;

    RigPlayer player(loop_file);
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(wait_until([&] { return ref.found(); }, 5s)) << "the loop never reached rig_mic";
    // The loop's true beats as heard through the device: its first sound, back to its first frame.
    const double t0 = ref.adc_instant() - static_cast<double>(first_sound) / clip.rate;
    const double t0_wall = ref.wall_instant() - static_cast<double>(first_sound) / clip.rate;
    const bool adc_off_wall = std::fabs(t0 - t0_wall) > 1.0;  // PortAudio's clock is not the wall clock
    const double heard_start = adc_off_wall ? t0_wall : t0;
    EXPECT_TRUE(player.wait(std::chrono::milliseconds(static_cast<int>(loop_len_s * 1000) + 10000)));
    const double heard_end = heard_start + loop_len_s;

    // The no-beat rule: once the engine reports no beat, the readout clears and the beats stop.
    std::optional<Json> st;
    double no_beat_at = 0;
    bool no_beat = false;
    if (lc.watch_no_beat) {
        no_beat = wait_until(
            [&] {
                st = app.get_state();
                if (st && (*st)["bpm"].is_null()) no_beat_at = wall_now();
                return no_beat_at > 0;
            },
            std::chrono::milliseconds(static_cast<int>(NO_BEAT_LIMIT_S * 1000)));
        std::this_thread::sleep_for(1500ms);
    }
    const auto final_state = app.get_state();
    EXPECT_EQ(app.close(x), std::optional<int>(0));
    const auto events = rx.events();

    std::vector<OscEvent> bpms, beats, bars;
    for (const auto& e : events) {
        if (e.path == "/bpm") bpms.push_back(e);
        if (e.path == "/beat") beats.push_back(e);
        if (e.path == "/beat/bar") bars.push_back(e);
    }
    std::printf(
        "[ rig      ] loop heard %.3f s after paplay was spawned; capture callback %.1f ms after "
        "PortAudio's capture time%s\n",
        heard_start - player.spawned_at(), ref.adc_lag() * 1000, adc_off_wall ? " (separate clock)" : "");
    std::map<std::string, int> by_path;
    for (const auto& e : events) ++by_path[e.path + " " + (e.type ? std::string(1, e.type) : std::string())];
    std::printf("[ osc      ] received:");
    for (const auto& [p, n] : by_path) std::printf(" %s x%d;", p.c_str(), n);
    std::printf("\n");

    // The first /bpm: early and right.
    ASSERT_FALSE(bpms.empty()) << app.process().stderr_text();
    const double first_bpm_delay = bpms.front().at - heard_start;
    std::printf("[ bpm      ] first /bpm %.2f after %.2f s; values during the loop:", bpms.front().f, first_bpm_delay);
    for (const auto& b : bpms)
        if (b.at < heard_end) std::printf(" %.2f", b.f);
    std::printf("\n");
    EXPECT_LE(first_bpm_delay, FIRST_BPM_LIMIT_S);
    EXPECT_NEAR(bpms.front().f, true_bpm, true_bpm * TEMPO_TOLERANCE);

    // The beats: at the tempo, in phase with the music, each with its bar position 1 to 4 in order.
    std::vector<double> intervals, errors;
    const double measure_from = bpms.front().at + SETTLE_S;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const double a = beats[i].at;
        if (a < measure_from || a > heard_end) continue;
        if (i > 0 && beats[i - 1].at >= measure_from) intervals.push_back(a - beats[i - 1].at);
        const double k = std::round((a - heard_start) / beat_s);
        errors.push_back(a - (heard_start + k * beat_s));
    }
    const Stats iv = stats_of(intervals), err = stats_of(errors);
    ASSERT_GE(iv.n, 20u) << "too few beats while the loop played";
    std::printf("[ beat     ] %zu intervals: median %.1f ms, mean %.1f ms (%.2f BPM), sd %.1f ms, %.1f..%.1f ms\n",
                iv.n, iv.median * 1000, iv.mean * 1000, 60.0 / iv.mean, iv.sd * 1000, iv.min * 1000, iv.max * 1000);
    std::printf(
        "[ phase    ] /beat minus true beat over %zu beats: mean %+.1f ms, sd %.1f ms, median %+.1f ms, "
        "%+.1f..%+.1f ms\n",
        err.n, err.mean * 1000, err.sd * 1000, err.median * 1000, err.min * 1000, err.max * 1000);
    EXPECT_LT(std::fabs(err.median), PHASE_LIMIT_S) << "the beats are not on the music's beats";
    EXPECT_NEAR(iv.median, beat_s, beat_s * TEMPO_TOLERANCE);
    EXPECT_NEAR(iv.mean, beat_s, beat_s * TEMPO_TOLERANCE);

    ASSERT_FALSE(bars.empty());
    EXPECT_EQ(bars.front().i, 1) << "the metronome starts on beat 1";
    int out_of_order = 0;
    for (std::size_t i = 1; i < bars.size(); ++i)
        if (bars[i].i != bars[i - 1].i % 4 + 1) ++out_of_order;
    EXPECT_EQ(out_of_order, 0) << "/beat/bar must run 1, 2, 3, 4, 1 ...";
    EXPECT_EQ(bars.size(), beats.size()) << "every beat carries its bar position";

    // After the loop: no beat reported, the readout and the metronome cleared, no more beats.
    if (!lc.watch_no_beat) return;
    ASSERT_TRUE(no_beat) << "the engine never reported the end of the beat within " << NO_BEAT_LIMIT_S << " s";
    std::printf("[ no beat  ] reported %.1f s after the loop ended; last /beat %.1f s after it\n",
                no_beat_at - heard_end, beats.empty() ? 0.0 : beats.back().at - heard_end);
    ASSERT_TRUE(final_state);
    EXPECT_TRUE((*final_state)["bpm"].is_null());
    EXPECT_EQ((*final_state)["bar_beat"], -1);
    EXPECT_EQ((*final_state)["metro_period"], 0);
    EXPECT_EQ((*final_state)["running"], true);
    ASSERT_FALSE(beats.empty());
    EXPECT_LT(beats.back().at, no_beat_at + 0.1) << "beats went on after the engine reported no beat";
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopThroughTheRig,
                         ::testing::Values(LoopCase{"Techno120", "sp_garzul.flac", 120.0, true},
                                           LoopCase{"House142", "lmms_house_loop01.flac", 142.0, false},
                                           // The sound server's own device (its default source is
                                           // rig_mic), recorded on the server's interface.
                                           LoopCase{"Techno120OnTheServersDevice", "sp_garzul.flac", 120.0, false,
                                                    "pulse"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ritmora::test
