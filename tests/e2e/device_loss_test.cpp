// The sound server of the input goes away while the real application listens: the session
// stops and says so, the beats stop, and once the server is back START listens again.
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The wait for the stop runs 500 ms past this, so a session that stops at 2.3 s still has its time
// printed and fails only the EXPECT_LE, while one still running at the end aborts the test.
constexpr auto STOP_LIMIT = 2s;        // from the server's death to running false
constexpr auto FIRST_BPM_LIMIT = 25s;  // from START to the first /bpm
constexpr const char* CLIP = "sp_garzul.flac";

// The virtual sound card of scripts/run-tests.sh, taken down and brought back by its own script.
class RigControl {
public:
    RigControl() {
        const char* d = std::getenv("RIG_DIR");
        if (d && *d) dir_ = d;
    }
    ~RigControl() {
        // A failed ASSERT leaves the test body at once; this brings the server back on that path
        // too, so later tests still find a rig. After a successful restart killed_ is false and
        // nothing is started twice.
        if (killed_) restart();
    }
    // The check for an empty dir_ comes first because without RIG_DIR the path would become the
    // relative run/pulse.pid, looked up in the working directory.
    bool usable() const { return !dir_.empty() && fs::exists(dir_ / "run" / "pulse.pid"); }
    bool kill_server() {
        std::ifstream in(dir_ / "run" / "pulse.pid");
        long pid = 0;
        // kill() gives 0 and negative numbers a wider meaning (the caller's process group, or many
        // processes at once) and pid 1 is init, so only a pid above 1 goes through.
        if (!(in >> pid) || pid <= 1) return false;
        // SIGKILL cannot be caught, so the server gets no chance to take leave of its clients.
        // killed_ is set only when the signal was delivered.
        killed_ = ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
        return killed_;
    }
    bool restart() {
        const std::string cmd = "RIG_DIR='" + dir_.string() +
                                "' '" RITMORA_SOURCE_DIR "/scripts/audio-rig.sh' start >'" +
                                (dir_ / "restart.log").string() + "' 2>&1";
        const bool ok = std::system(cmd.c_str()) == 0;
        // After a failed start killed_ stays set, so the destructor tries once more.
        if (ok) killed_ = false;
        return ok;
    }

private:
    fs::path dir_;
    bool killed_ = false;
};

// The centre of the START button: the block of its green in the window's top bar.
std::optional<std::pair<int, int>> start_button(const QImage& shot) {
    // Compared on the low 24 bits only: qRgb sets the alpha byte to 0xff, and the alpha of the
    // grabbed image must not decide the match.
    const QRgb green = qRgb(0x00, 0xd4, 0xaa);
    // The box starts inside out, so the first green pixel sets all four sides; x1 still at -1
    // after the scan means no pixel matched.
    int x0 = shot.width(), y0 = shot.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < std::min(shot.height(), 120); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if ((shot.pixel(x, y) & 0xffffff) == (green & 0xffffff)) {
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    if (x1 < 0) return std::nullopt;
    // The middle of the inclusive box: green from x = 100 to x = 179 gives (100 + 179) / 2 = 139.
    return std::make_pair((x0 + x1) / 2, (y0 + y1) / 2);
}

// Keeps the messages with exactly this path that arrived strictly after the given wall-clock time.
// Callers in a polling loop pass a fresh rx.events() each time, since that is a copy.
std::vector<OscEvent> on(const std::vector<OscEvent>& all, const std::string& path, double after) {
    std::vector<OscEvent> out;
    for (const auto& e : all)
        if (e.path == path && e.at > after) out.push_back(e);
    return out;
}

TEST(DeviceLoss, TheSessionStopsWithAnAudioErrorAndStartsAgainOnceTheServerIsBack) {
    const std::string display = test_display();
    if (display.empty()) GTEST_SKIP() << "RITMORA_TEST_DISPLAY names no X server (scripts/run-tests.sh starts one)";
    X11Client x(display);
    if (!x.ok()) GTEST_SKIP() << "cannot connect to X server " << display;
    if (!fs::exists(AppProcess::binary())) GTEST_SKIP() << "no application binary";
    if (!rig_info().ready) GTEST_SKIP() << rig_info().why_not;
    // Declared before the application and the player, hence destroyed after them: on an early exit
    // both are ended before the server is brought back.
    RigControl rig;
    if (!rig.usable()) GTEST_SKIP() << "RIG_DIR names no running rig to take down";
    const fs::path clip = audio_dir() / CLIP;
    if (audio_dir().empty() || !fs::exists(clip)) GTEST_SKIP() << CLIP << " not found next to the project";

    OscLog rx;
    ASSERT_TRUE(rx.ok());
    Json target = default_osc_target();
    target["port"] = rx.port();
    Json config = Json::object();
    // mic holds a value here, because find_rig() sets ready only once it has found rig_mic.
    config["audio_device_index"] = *rig_info().mic;
    config["audio_device_name"] = "rig_mic";
    config["targets"] = Json::array({target});
    config["web_port"] = free_port(SOCK_STREAM);
    TempDir home;
    LaunchedApp app(home.path(), display, config);
    ASSERT_TRUE(app.wait_for_window(x)) << app.process().stderr_text();
    // True only when the state was fetched and says running; a request without a usable answer
    // counts as not running.
    auto running = [&] {
        auto st = app.get_state();
        return st && (*st)["running"] == true;
    };

    // Listening to music, with /bpm and beats going out.
    auto player = std::make_unique<RigPlayer>(clip);
    ASSERT_TRUE(player->started());
    // Taken before the request, so a beat that arrives while the POST is still being answered
    // counts.
    const double started = wall_now();
    ASSERT_TRUE(app.post("/api/start"));
    ASSERT_TRUE(wait_until([&] { return !on(rx.events(), "/beat", started).empty(); }, FIRST_BPM_LIMIT))
        << app.process().stderr_text();

    // The server dies.
    ASSERT_TRUE(rig.kill_server());
    const double killed = wall_now();
    double stopped = 0;
    const bool stopped_in_time = wait_until(
        [&] {
            if (running()) return false;
            // The time of the first poll that sees the stop, so it includes the 20 ms polling step
            // and the HTTP request.
            stopped = wall_now();
            return true;
        },
        STOP_LIMIT + 500ms);
    ASSERT_TRUE(stopped_in_time) << "still running " << wall_now() - killed << " s after the server died";
    std::printf("[ loss     ] running false %.2f s after the server died\n", stopped - killed);
    EXPECT_LE(stopped - killed, std::chrono::duration<double>(STOP_LIMIT).count());
    std::optional<xcb_window_t> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = x.find_window_titled("Audio error")).has_value(); }, 5s))
        << app.process().stderr_text();
    EXPECT_NE(app.process().stderr_text().find("Audio input stopped: "), std::string::npos)
        << app.process().stderr_text();
    std::this_thread::sleep_for(300ms);
    x.grab(*dialog).save("/tmp/ritmora-e2e-device-loss-dialog.png");
    std::this_thread::sleep_for(1s);  // beats that were still due would arrive now
    // The 50 ms margin lets through a beat that was already on its way when the stop was seen.
    EXPECT_TRUE(on(rx.events(), "/beat", stopped + 0.05).empty()) << "beats went on after the session stopped";
    player.reset();

    // The server is back: START from the window listens again.
    ASSERT_TRUE(rig.restart()) << "the rig did not come back";
    // The dialog has to be gone before the button is searched for and clicked, so that it cannot
    // cover the main window or take the click.
    x.request_close(*dialog);
    ASSERT_TRUE(wait_until([&] { return !x.find_window_titled("Audio error").has_value(); }, 5s));
    player = std::make_unique<RigPlayer>(clip);
    auto win = x.find_window("Ritmora  v");
    ASSERT_TRUE(win.has_value());
    const auto button = start_button(x.grab(*win));
    ASSERT_TRUE(button.has_value()) << "no START button in the window";
    // Later than every message of the first session, so an old /bpm cannot satisfy the wait below.
    const double restarted = wall_now();
    x.click(*win, button->first, button->second);
    ASSERT_TRUE(wait_until(running, 5s)) << "START from the window did not start: " << app.process().stderr_text();
    ASSERT_TRUE(wait_until([&] { return !on(rx.events(), "/bpm", restarted).empty(); }, FIRST_BPM_LIMIT))
        << app.process().stderr_text();

    // And from the web remote.
    ASSERT_TRUE(app.post("/api/stop"));
    ASSERT_TRUE(wait_until([&] { return !running(); }, 5s));
    const double again = wall_now();
    ASSERT_TRUE(app.post("/api/start"));
    ASSERT_TRUE(wait_until(running, 5s));
    EXPECT_TRUE(wait_until([&] { return !on(rx.events(), "/bpm", again).empty(); }, FIRST_BPM_LIMIT))
        << app.process().stderr_text();
    // A timeout gives nullopt and a bad exit gives another status, so both fail here.
    EXPECT_EQ(app.close(x), std::optional<int>(0));
}

}  // namespace
}  // namespace ritmora::test
