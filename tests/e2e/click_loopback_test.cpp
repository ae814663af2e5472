// The click and the loopback input of the real application on the virtual sound card: the click
// toggle pressed with the mouse, the click heard on rig_out's monitor against the beats of a loop
// played into the input, the latency the program measured against one measured here, a loop
// played into RigOut followed through loopback, and the sound server stopped under it all.
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/click_stream.h"
#include "audio/click_voice.h"
#include "audio_rig.h"
#include "e2e_support.h"
#include "rig_audio.h"
#include "test_support.h"
#include "x11_input.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* CLIP = "lmms_house_loop01.flac";
constexpr double CLIP_BPM = 142.0;
constexpr double TEMPO_TOLERANCE = 0.02;
constexpr double CLICK_VOLUME = 0.8;
constexpr float CLICK_LEVEL = 0.05f;    // a click's start on the monitor
constexpr double CLICK_QUIET_S = 0.15;  // clicks are a beat apart, 0.42 s at 142 BPM
constexpr double SETTLE_S = 3.0;        // after the first /bpm, before clicks are measured
// The click against the program's own beats: what the latency compensation has to get right.
constexpr double CLICK_TO_BEAT_LIMIT_S = 0.012;
// The click against the music's beats. The metronome's period is a whole number of milliseconds
// (422 ms for the loop's 422.5 ms beat), so its ticks walk 0.5 ms a beat ahead of the beats it
// predicts; runs of predictions that agree pull them back a few milliseconds at a time, and only
// an error over 30 ms is corrected at once: the clicks, like the beat messages, stay within that.
constexpr double ON_BEAT_LIMIT_S = 0.035;
constexpr double LATENCY_MATCH_S = 0.005;  // the program's latency against the test's own measurement
constexpr int OWN_MEASUREMENTS = 10;
constexpr auto OWN_TRIGGER_GAP = 300ms;
constexpr const char* ACCENT = "#e94560";   // the click toggle's background while on
constexpr const char* ACCENT2 = "#0f3460";  // and while off
constexpr int TOGGLE_W = 45, TOGGLE_H = 36;

struct Skip {
    std::string why;
};

// What every test here needs, or why it cannot run.
std::optional<Skip> missing_parts(bool need_clip = true) {
    if (test_display().empty()) return Skip{"RITMORA_TEST_DISPLAY names no X server (scripts/run-tests.sh starts one)"};
    if (!fs::exists(AppProcess::binary())) return Skip{"no application binary"};
    if (need_clip && (audio_dir().empty() || !fs::exists(audio_dir() / CLIP)))
        return Skip{std::string(CLIP) + " not found"};
    return std::nullopt;
}

// The click toggle in a grab of the main window: the right-most place in the top bar where a run
// of exactly its width in its background colour starts at the same column on several rows (the
// rows above its drawing). Its centre, in window coordinates.
std::optional<std::pair<int, int>> find_click_toggle(const QImage& img, const char* background) {
    constexpr int TOP_BAR_ROWS = 70, MIN_ROWS = 5;
    const QRgb want = QColor(background).rgb() & 0xffffff;
    std::map<int, std::pair<int, int>> runs;  // start column -> (first row, rows in a row)
    for (int y = 0; y < std::min(img.height(), TOP_BAR_ROWS); ++y) {
        int run = 0;
        for (int x = 0; x <= img.width(); ++x) {
            if (x < img.width() && (img.pixel(x, y) & 0xffffff) == want) {
                ++run;
                continue;
            }
            if (run == TOGGLE_W) {
                auto [it, fresh] = runs.try_emplace(x - run, y, 0);
                if (fresh || it->second.first + it->second.second == y) ++it->second.second;
            }
            run = 0;
        }
    }
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if (it->second.second >= MIN_ROWS)
            return std::make_pair(it->first + TOGGLE_W / 2, it->second.first + TOGGLE_H / 2);
    return std::nullopt;
}

// Presses the click toggle and waits for the program's line about the click's latency.
struct ClickLine {
    double latency_s = 0;
    std::string source;
    std::string detail;  // how many test clicks were heard, and their range
};
// Presses the click toggle with the mouse; false and *why when it cannot.
bool press_click_toggle(X11Client& x, std::string* why) {
    X11Input input(test_display());
    if (!input.ok()) {
        *why = "the X server has no XTEST extension to press the toggle with";
        return false;
    }
    auto win = x.find_window("Ritmora  v");
    auto at = win ? find_click_toggle(x.grab(*win), ACCENT2) : std::nullopt;
    if (!at) {
        *why = "the click toggle is not in the window";
        return false;
    }
    input.click(*win, at->first, at->second);
    return true;
}

std::optional<ClickLine> turn_click_on(X11Client& x, LaunchedApp& app, const std::string& device, std::string* why) {
    if (!press_click_toggle(x, why)) return std::nullopt;
    auto win = x.find_window("Ritmora  v");
    const std::regex line("ritmora: click on '" + device +
                          "' at [0-9]+ Hz, [0-9]+ channels; latency ([0-9.]+) ms \\((\\w+)\\)(; ([^\\n]*))?");
    std::smatch m;
    std::string err;
    if (!wait_until(
            [&] {
                err = app.process().stderr_text();
                return std::regex_search(err, m, line);
            },
            10s)) {
        *why = "the click did not start: " + err;
        return std::nullopt;
    }
    ClickLine c{std::stod(m[1].str()) / 1000.0, m[2].str(), m[4].str()};
    if (!wait_until([&] { return find_click_toggle(x.grab(*win), ACCENT).has_value(); }, 3s)) {
        *why = "the toggle does not show the click on";
        return std::nullopt;
    }
    return c;
}

Json base_config(int osc_port) {
    Json config = rig_app_config(osc_port);
    config["click_volume"] = CLICK_VOLUME;
    return config;
}

// The clip as a loop of known tempo, written to a temporary file.
struct Loop {
    TempDir dir;
    AudioFile clip;
    std::filesystem::path file;
    double beat_s = 60.0 / CLIP_BPM;
    long first_sound = -1;
    explicit Loop(int repeats = LOOP_REPEATS)
        : clip(read_audio(audio_dir() / CLIP)),
          file(dir.path() / "loop.wav"),
          first_sound(write_loop(clip, beat_s, file, repeats)) {}
};

// Starts the program on `config` and waits for its window and for the session it starts itself.
std::unique_ptr<LaunchedApp> launch(const fs::path& home, X11Client& x, const Json& config, std::string* why) {
    auto app = std::make_unique<LaunchedApp>(home, test_display(), config);
    if (!app->wait_listening(x, why)) return nullptr;
    return app;
}

// The program started with the click pressed on; `cannot_click` when this machine cannot press it.
struct ClickSession {
    std::unique_ptr<LaunchedApp> app;
    std::optional<ClickLine> click;
    std::string why;
    bool cannot_click = false;
};
ClickSession launch_with_click(const fs::path& home, X11Client& x, const Json& config, const std::string& device) {
    ClickSession s;
    s.app = launch(home, x, config, &s.why);
    if (!s.app) return s;
    s.click = turn_click_on(x, *s.app, device, &s.why);
    s.cannot_click = !s.click && s.why.find("XTEST") != std::string::npos;
    return s;
}

Json loopback_config(int osc_port) {
    Json config = base_config(osc_port);
    config["audio_loopback"] = true;
    config["audio_device_name"] = "RigOut";
    config["audio_device_index"] = -1;
    config["audio_hostapi_name"] = "Loopback (PulseAudio)";
    return config;
}

std::vector<OscEvent> of_path(const std::vector<OscEvent>& events, const std::string& path) {
    std::vector<OscEvent> out;
    for (const auto& e : events)
        if (e.path == path) out.push_back(e);
    return out;
}

// Our own measurement: a click stream on the same device, triggered at known instants and heard
// on its monitor; seconds from each trigger to the sound.
std::vector<double> measure_latency_here(OnsetListener& monitor, const std::string& device) {
    std::vector<double> out;
    audio::PortAudioSession pa;
    const auto index = pa_device(device, false);
    const auto info = index ? audio::device_info(*index) : std::nullopt;
    if (!info) return out;
    audio::ClickVoice voice;
    const int rate = info->default_samplerate >= 1 ? static_cast<int>(info->default_samplerate) : 44100;
    voice.prepare(rate);
    voice.set_volume(CLICK_VOLUME);
    std::string err;
    auto stream = audio::open_click_stream(*index, rate, std::max(1, info->max_output_channels), voice, &err);
    if (!stream) {
        ADD_FAILURE() << "cannot open " << device << ": " << err;
        return out;
    }
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < OWN_MEASUREMENTS; ++i) {
        const std::size_t before = monitor.onsets().size();
        const double at = wall_now();
        voice.trigger(audio::ClickVoice::Wave::High);
        if (!wait_until([&] { return monitor.onsets().size() > before; }, 2s)) continue;
        out.push_back(monitor.onsets()[before] - at);
        std::this_thread::sleep_for(OWN_TRIGGER_GAP);
    }
    return out;
}

TEST(ClickThroughTheRig, FallsOnTheMusicsBeatsAfterTheMeasuredLatency) {
    if (auto skip = missing_parts()) GTEST_SKIP() << skip->why;
    if (!rig_info().ready) GTEST_SKIP() << rig_info().why_not;
    X11Client x(test_display());
    ASSERT_TRUE(x.ok());
    const Loop loop;
    ASSERT_GE(loop.first_sound, 0);
    const double beat_s = loop.beat_s;
    const double loop_len_s = LOOP_REPEATS * LOOP_BEATS * beat_s;

    OscLog rx;
    ASSERT_TRUE(rx.ok());
    Json config = base_config(rx.port());
    config["click_device_name"] = "rig_out";
    config["click_hostapi_name"] = "ALSA";

    OnsetListener music("rig_mic", LOOP_ONSET_LEVEL, 1.0);
    ASSERT_TRUE(music.ok()) << music.why_not();
    OnsetListener clicks("rig_out_monitor", CLICK_LEVEL, CLICK_QUIET_S);
    ASSERT_TRUE(clicks.ok()) << clicks.why_not();

    TempDir home;
    ClickSession session = launch_with_click(home.path(), x, config, "rig_out");
    if (session.cannot_click) GTEST_SKIP() << session.why;
    ASSERT_TRUE(session.click) << session.why;
    LaunchedApp& app = *session.app;
    const ClickLine click = *session.click;
    EXPECT_EQ(click.source, "measured") << "the latency comes from the test click heard on the monitor";
    std::this_thread::sleep_for(300ms);

    RigPlayer player(loop.file);
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(wait_until([&] { return !music.onsets().empty(); }, 5s)) << "the loop never reached rig_mic";
    const double heard_start = music.onsets().front() - static_cast<double>(loop.first_sound) / loop.clip.rate;
    EXPECT_TRUE(player.wait(std::chrono::milliseconds(static_cast<int>(loop_len_s * 1000) + 10000)));
    const double heard_end = heard_start + loop_len_s;
    EXPECT_EQ(app.close(x), std::optional<int>(0));

    const auto bpms = of_path(rx.events(), "/bpm");
    ASSERT_FALSE(bpms.empty()) << app.process().stderr_text();
    std::vector<double> offsets;
    for (double c : clicks.onsets()) {
        if (c < bpms.front().at + SETTLE_S || c > heard_end) continue;
        const double k = std::round((c - heard_start) / beat_s);
        offsets.push_back(c - (heard_start + k * beat_s));
    }
    const Stats off = stats_of(offsets);
    // The beat messages against the same beats: how far the program's own beats are off, click or not.
    std::vector<double> beat_offsets;
    for (const auto& b : of_path(rx.events(), "/beat")) {
        if (b.at < bpms.front().at + SETTLE_S || b.at > heard_end) continue;
        beat_offsets.push_back(b.at - (heard_start + std::round((b.at - heard_start) / beat_s) * beat_s));
    }
    const Stats beats = stats_of(beat_offsets);
    const std::vector<double> own = measure_latency_here(clicks, "rig_out");
    const Stats lat = stats_of(own);
    std::printf(
        "[ click    ] latency measured by the program %.1f ms (%s%s%s); here over %zu triggers: median %.1f ms, "
        "%.1f..%.1f ms (spread %.1f ms, sd %.1f ms)%s\n",
        click.latency_s * 1000, click.source.c_str(), click.detail.empty() ? "" : ": ", click.detail.c_str(), lat.n,
        lat.median * 1000, lat.min * 1000, lat.max * 1000, (lat.max - lat.min) * 1000, lat.sd * 1000,
        clicks.wall_clock() ? "" : " (capture clock not the wall clock)");
    std::printf(
        "[ on beat  ] %zu clicks minus the music's beats: median %+.1f ms, mean %+.1f ms, sd %.1f ms, "
        "%+.1f..%+.1f ms\n",
        off.n, off.median * 1000, off.mean * 1000, off.sd * 1000, off.min * 1000, off.max * 1000);
    std::printf("[ on beat  ] %zu /beat messages minus the music's beats: median %+.1f ms, sd %.1f ms\n", beats.n,
                beats.median * 1000, beats.sd * 1000);
    std::printf("[ on beat  ] each click minus the music's beat, ms:");
    for (double o : offsets) std::printf(" %+.0f", o * 1000);
    std::printf("\n");
    ASSERT_GE(off.n, 20u) << "too few clicks while the loop played";
    EXPECT_LT(std::fabs(off.median), ON_BEAT_LIMIT_S);
    EXPECT_LT(std::fabs(off.median - beats.median), CLICK_TO_BEAT_LIMIT_S) << "the click is not on the program's beats";
    ASSERT_GE(lat.n, static_cast<std::size_t>(OWN_MEASUREMENTS / 2));
    EXPECT_NEAR(click.latency_s, lat.median, LATENCY_MATCH_S);
}

TEST(LoopbackThroughTheRig, TheClickIsRefusedOnTheOutputBeingListenedTo) {
    if (auto skip = missing_parts(false)) GTEST_SKIP() << skip->why;
    if (!rig_info().ready) GTEST_SKIP() << rig_info().why_not;
    X11Client x(test_display());
    ASSERT_TRUE(x.ok());
    OscLog rx;
    ASSERT_TRUE(rx.ok());
    Json config = loopback_config(rx.port());
    config["click_device_name"] = "rig_out";  // PortAudio's name of the sink listed as "RigOut"
    config["click_hostapi_name"] = "ALSA";
    TempDir home;
    std::string why;
    const auto launched = launch(home.path(), x, config, &why);
    ASSERT_TRUE(launched) << why;
    if (!press_click_toggle(x, &why)) {
        if (why.find("XTEST") != std::string::npos) GTEST_SKIP() << why;
        FAIL() << why;
    }
    std::optional<xcb_window_t> box;
    EXPECT_TRUE(wait_until([&] { return (box = x.find_window_titled("Click output conflict")).has_value(); }, 5s))
        << launched->process().stderr_text();
    if (box) x.request_close(*box);
    EXPECT_TRUE(wait_until([&] { return !x.find_window_titled("Click output conflict"); }, 5s));
    auto win = x.find_window("Ritmora  v");
    ASSERT_TRUE(win);
    EXPECT_TRUE(find_click_toggle(x.grab(*win), ACCENT2)) << "the click stays off";
    EXPECT_EQ(launched->process().stderr_text().find("ritmora: click on"), std::string::npos) << "no stream opened";
    const auto state = launched->get_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["running"], true) << "listening goes on";
    EXPECT_EQ(launched->close(x), std::optional<int>(0));
}

TEST(LoopbackThroughTheRig, FollowsWhatRigOutPlays) {
    if (auto skip = missing_parts()) GTEST_SKIP() << skip->why;
    if (!rig_info().ready) GTEST_SKIP() << rig_info().why_not;
    X11Client x(test_display());
    ASSERT_TRUE(x.ok());
    const Loop loop(2);
    ASSERT_GE(loop.first_sound, 0);
    OscLog rx;
    ASSERT_TRUE(rx.ok());
    TempDir home;
    std::string why;
    const auto launched = launch(home.path(), x, loopback_config(rx.port()), &why);
    ASSERT_TRUE(launched) << why;
    LaunchedApp& app = *launched;
    RigPlayer player(loop.file, "rig_out");
    ASSERT_TRUE(player.started());
    const double started = wall_now();
    EXPECT_TRUE(player.wait(std::chrono::milliseconds(static_cast<int>(2 * LOOP_BEATS * loop.beat_s * 1000) + 10000)));
    const auto state = app.get_state();
    EXPECT_EQ(app.close(x), std::optional<int>(0));

    const auto bpms = of_path(rx.events(), "/bpm");
    std::printf("[ loopback ] /bpm through RigOut's loopback:");
    for (const auto& b : bpms) std::printf(" %.2f (%.1f s)", b.f, b.at - started);
    std::printf("\n");
    ASSERT_FALSE(bpms.empty()) << app.process().stderr_text();
    for (const auto& b : bpms)
        EXPECT_NEAR(b.f, CLIP_BPM, CLIP_BPM * TEMPO_TOLERANCE) << "at " << b.at - started << " s";
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["running"], true) << "the session ran throughout";
    EXPECT_GT(of_path(rx.events(), "/beat").size(), 10u);
}

TEST(SoundServerGone, StopsTheSessionAndTheClickEachWithItsError) {
    if (auto skip = missing_parts()) GTEST_SKIP() << skip->why;
    (void)rig_info();  // the shared rig's, looked up before this test's own rig takes the environment
    AudioRig rig(AudioRig::Kind::Private);  // its server is ours to stop
    if (!rig.ready()) GTEST_SKIP() << rig.why_not();
    X11Client x(test_display());
    ASSERT_TRUE(x.ok());
    const Loop loop(2);
    ASSERT_GE(loop.first_sound, 0);
    OscLog rx;
    ASSERT_TRUE(rx.ok());
    Json config = loopback_config(rx.port());
    config["click_device_name"] = "rig_in";  // not the output being listened to
    config["click_hostapi_name"] = "ALSA";
    TempDir home;
    ClickSession session = launch_with_click(home.path(), x, config, "rig_in");
    if (session.cannot_click) GTEST_SKIP() << session.why;
    ASSERT_TRUE(session.click) << session.why;
    LaunchedApp& app = *session.app;
    RigPlayer player(loop.file, "rig_out");
    ASSERT_TRUE(player.started());
    std::this_thread::sleep_for(3s);

    rig.kill_server();
    const double gone_at = wall_now();
    // The program keeps answering while it reports the loss.
    double worst_answer_s = 0;
    bool stopped = false;
    std::optional<xcb_window_t> audio_box, click_box;
    const bool both = wait_until(
        [&] {
            const double t = wall_now();
            const auto st = app.get_state();
            worst_answer_s = std::max(worst_answer_s, wall_now() - t);
            if (!st) return false;
            stopped = (*st)["running"] == false;
            if (!audio_box) audio_box = x.find_window_titled("Audio error");
            if (!click_box) click_box = x.find_window_titled("Click output error");
            return stopped && audio_box && click_box;
        },
        15s);
    const double reported_after = wall_now() - gone_at;
    std::printf(
        "[ gone     ] after the server went: session stopped %s, \"Audio error\" %s, \"Click output error\" %s "
        "within %.1f s; the web remote answered within %.0f ms each time\n",
        stopped ? "yes" : "no", audio_box ? "shown" : "missing", click_box ? "shown" : "missing", reported_after,
        worst_answer_s * 1000);
    EXPECT_TRUE(both) << app.process().stderr_text();
    EXPECT_LT(worst_answer_s, 1.0) << "the program froze";

    // The operator dismisses both boxes; the program then closes normally.
    for (const auto& box : {click_box, audio_box})
        if (box) x.request_close(*box);
    EXPECT_TRUE(wait_until(
        [&] { return !x.find_window_titled("Audio error") && !x.find_window_titled("Click output error"); }, 5s));
    EXPECT_EQ(app.close(x), std::optional<int>(0)) << app.process().stderr_text();
    player.wait(100ms);
}

}  // namespace
}  // namespace ritmora::test
