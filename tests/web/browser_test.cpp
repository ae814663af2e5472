// The remote-control page in a real browser: headless Chromium driven by Playwright, against the
// server with the fake application. Skips when node, chromium or playwright-core is missing
// (tests/web/browser/setup.sh installs playwright-core).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "web_fixture.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;

// Walks PATH from left to right and returns the first executable match, or an empty string. With
// "/a:/b" it tries /a/name, then /b/name; the last part has no colon, which ends the loop.
std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return {};
}

std::string chromium_path() {
    const char* env = std::getenv("CHROMIUM");
    // CHROMIUM wins over the fixed path, but a value that cannot be executed falls through to it.
    for (std::string p : {std::string(env ? env : ""), std::string("/usr/bin/chromium")})
        if (!p.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    return {};
}

class BrowserPageTest : public WebServerTest {
protected:
    // Serves the page from the source tree on the local address only. Port 0 lets the system
    // choose a free port, which server_->port() then reports.
    bool restart_on(int port) {
        WebServerOptions o;
        o.webui_dir = fs::path(RITMORA_SOURCE_DIR) / "webui";
        o.bind_address = "127.0.0.1";
        // The assignment destroys any previous server before start() is called on the new one.
        server_ = std::make_unique<WebServer>(app_, port, o);
        return server_->start();
    }
};

TEST_F(BrowserPageTest, PageStreamsTheStateAndSendsCommands) {
    const fs::path dir = fs::path(RITMORA_SOURCE_DIR) / "tests" / "web" / "browser";
    const std::string node = find_in_path("node");
    const std::string chromium = chromium_path();
    if (node.empty()) GTEST_SKIP() << "node not found";
    if (chromium.empty()) GTEST_SKIP() << "chromium not found";
    if (!fs::exists(dir / "node_modules" / "playwright-core" / "package.json"))
        GTEST_SKIP() << "playwright-core not installed (run tests/web/browser/setup.sh)";
    if (find_in_path("timeout").empty()) GTEST_SKIP() << "timeout(1) not found";

    app_.edit([](RemoteState& s) {
        s.running = true;
        s.bpm = 128.0;
        s.factor = 2.0;
        s.bar_beat = 2;
        s.conf = 0.851;
        s.vu = {0.3, 0.25};
        // 60000 / 128 is 468.75 ms, cut to whole milliseconds as the fake application does for
        // taps.
        s.metro_period_ms = 468;
    });
    ASSERT_TRUE(restart_on(0));
    const int port = server_->port();
    const fs::path shot = fs::path(RITMORA_BINARY_DIR) / "web-remote-phone.png";

    // timeout ends a hung script after 150 s and kills it 5 s later if it is still there, so the
    // read loop below cannot wait forever on it. stderr is merged in to make the failure log
    // complete.
    const std::string cmd = "CHROMIUM='" + chromium + "' timeout -k 5 150 '" + node + "' '" +
                            (dir / "page_test.mjs").string() + "' 'http://127.0.0.1:" + std::to_string(port) + "/' '" +
                            shot.string() + "' 2>&1";
    FILE* child = ::popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::vector<std::string> lines;
    char buf[4096];
    // The script's output doubles as a protocol: its "step:" lines tell this side when to check
    // the application or to drop and restore the server. Lines are handled as they arrive, while
    // the browser is still running.
    while (std::fgets(buf, sizeof(buf), child)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
        if (line == "step:tapped") {
            // The tap is only queued by the request, so the UI thread must finish before its
            // effect counts.
            ASSERT_TRUE(app_.wait_ui_idle());
            EXPECT_EQ(app_.posted_count("tap"), 1u);
        } else if (line == "step:ready-for-drop") {
            server_.reset();  // the page must notice and show it
        } else if (line == "step:offline-seen") {
            // The same port again, since the open page knows only the address it was loaded from.
            EXPECT_TRUE(restart_on(port));
        }
    }
    const int status = ::pclose(child);
    std::string log;
    for (const auto& l : lines) log += l + "\n";
    EXPECT_EQ(status, 0) << log;
    // back() on an empty vector is undefined, so this check must stay fatal and come first.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ok") << log;

    const auto posted = app_.posted();
    const auto preset = std::find_if(posted.begin(), posted.end(), [](const auto& c) { return c.name == "preset"; });
    ASSERT_NE(preset, posted.end()) << log;
    // The spaces and the slash show that the name survives the trip from the page unchanged. The
    // state check after it shows that the command was also carried out, not just recorded.
    EXPECT_EQ(preset->arg, "Rock / Live");
    EXPECT_EQ(app_.state().preset, "Rock / Live");
    EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace ritmora::test
