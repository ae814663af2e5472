// The remote-control page in a real browser (headless Chromium driven by Playwright) against the
// real application under the test display. Skips when node, chromium or playwright-core is
// missing (tests/web/browser/setup.sh installs playwright-core).
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int PAGE_TEST_LIMIT_S = 90;
constexpr double TAP_TOLERANCE = 0.05;  // relative: touch, fetch and HTTP between finger and application

std::string fixed2(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f", v);
    return buf;
}

TEST(BrowserRemoteE2e, PageFollowsAndSteersTheApplication) {
    const std::string display = test_display();
    if (display.empty()) GTEST_SKIP() << "RITMORA_TEST_DISPLAY names no X server (scripts/run-tests.sh starts one)";
    X11Client x(display);
    if (!x.ok()) GTEST_SKIP() << "cannot connect to X server " << display;
    if (!fs::exists(AppProcess::binary())) GTEST_SKIP() << "no application binary";
    const BrowserKit kit = browser_kit();
    if (!kit.why_not.empty()) GTEST_SKIP() << kit.why_not;

    // With the virtual sound card the page also starts a session and runs the bar.
    const bool can_listen = rig_info().ready;
    Json config = Json::object();
    config["web_port"] = free_port(SOCK_STREAM);
    config["targets"] = Json::array();
    config["metro_hold_on_nobeat"] = true;  // the bar keeps running on the rig's silence
    if (can_listen) {
        config["audio_device_index"] = *rig_info().mic;
        config["audio_device_name"] = "rig_mic";
    }
    TempDir home;
    LaunchedApp app(home.path(), display, config);
    ASSERT_TRUE(app.wait_for_window(x)) << app.process().stderr_text();
    ASSERT_TRUE(wait_until([&] { return app.get_state().has_value(); }, 5s));

    const fs::path shot = fs::path(RITMORA_BINARY_DIR) / "web-remote-app-phone.png";
    fs::remove(shot);
    const std::string cmd = "CHROMIUM='" + kit.chromium + "' timeout -k 5 " + std::to_string(PAGE_TEST_LIMIT_S) + " '" +
                            kit.node + "' '" + (kit.script_dir / "app_page_test.mjs").string() +
                            "' 'http://127.0.0.1:" + std::to_string(app.web_port()) + "/' '" + shot.string() + "' " +
                            (can_listen ? "running" : "stopped") + " 2>&1";
    FILE* child = ::popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::vector<std::string> lines;
    std::string tapped;
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), child)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
        if (line.rfind("step:tapped:", 0) == 0) {
            tapped = line.substr(12);
            // The taps reached the application: its readout holds the tapped tempo.
            auto st = app.get_state();
            ASSERT_TRUE(st && (*st)["bpm"].is_number());
            EXPECT_EQ(fixed2((*st)["bpm"].get<double>()), tapped);
            EXPECT_NEAR((*st)["bpm"].get<double>(), 120.0, 120.0 * TAP_TOLERANCE);
        } else if (line == "step:started") {
            auto st = app.get_state();
            EXPECT_TRUE(st && (*st)["running"] == true);
        }
    }
    const int status = ::pclose(child);
    std::string log;
    for (const auto& l : lines) log += l + "\n";
    EXPECT_EQ(status, 0) << log;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ok") << log;
    EXPECT_FALSE(tapped.empty()) << log;

    // The preset button switched the live preset, and the switch was saved.
    auto st = app.get_state();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["preset"], "Rock / Live");
    EXPECT_EQ(Json::parse(read_text(app.config_file())).value("preset", ""), "Rock / Live");
    EXPECT_TRUE(fs::exists(shot));
    std::printf("[ page     ] %s; tapped %s BPM; screenshot %s\n", can_listen ? "listening, bar running" : "stopped",
                tapped.c_str(), shot.c_str());

    EXPECT_EQ(app.close(x), std::optional<int>(0)) << app.process().stderr_text();
}

}  // namespace
}  // namespace ritmora::test
