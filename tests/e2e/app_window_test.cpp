// The real application under Xvfb: it opens its window, closes with status 0 when the window
// manager asks, saves its configuration on close and on SIGTERM, and runs only once.
#include <signal.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_process.h"
#include "config/config.h"
#include "e2e_support.h"
#include "test_support.h"
#include "x11_client.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real program as a child process against a temporary home and drives it from outside,
// through an X11 client and signals. A test that needs a configuration file writes it before
// constructing AppProcess, since the constructor already starts the program. Each test then waits
// for a window before asking for a close, and for the exit before it reads what was saved.
class AppWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests use x_ without creating it, so this call has to fill it whenever it returns an
        // empty reason.
        if (const std::string why = app_unavailable(x_); !why.empty()) GTEST_SKIP() << why;
        display_ = test_display();
    }

    // Polls every 50 ms and gives up as soon as the program exits, so a crash at startup fails at
    // once instead of after 15 s. Both cases return nullopt; the callers print the program's
    // stderr to tell them apart.
    std::optional<xcb_window_t> wait_for_window(const std::string& prefix, AppProcess& app,
                                                std::chrono::milliseconds timeout = 15s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end && app.running()) {
            if (auto w = x_->find_window(prefix)) return w;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    fs::path config_file() const { return home_.path() / ".config" / "Ritmora" / "ritmora.json"; }

    // Outlives the AppProcess locals of the test bodies, whose destructor kills a child still
    // running, so the program is ended before its home goes away.
    TempDir home_;
    std::string display_;
    std::unique_ptr<X11Client> x_;
};

TEST_F(AppWindow, FirstLaunchOpensTheWindowAndClosingWritesTheDefaults) {
    AppProcess app(home_.path(), display_);
    auto win = wait_for_window("Ritmora  v", app);
    ASSERT_TRUE(win.has_value()) << app.stderr_text();
    EXPECT_FALSE(fs::exists(config_file())) << "loading must not create the file";

    std::this_thread::sleep_for(700ms);  // past the 200 ms layout re-freeze
    QImage shot = x_->grab(*win);
    ASSERT_FALSE(shot.isNull());
    shot.save("/tmp/ritmora-e2e-main-window.png");
    EXPECT_GT(shot.width(), 200);
    EXPECT_GT(shot.height(), 150);

    x_->request_close(*win);
    auto status = app.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the window manager's close request must end the application";
    EXPECT_EQ(*status, 0);
    // Compares text, not parsed values, so key order and formatting count as well.
    EXPECT_EQ(read_text(config_file()), read_text(fs::path(RITMORA_SOURCE_DIR) / "tests/config/golden/defaults.json"));
}

TEST_F(AppWindow, SigtermRunsTheCloseSequence) {
    fs::create_directories(config_file().parent_path());
    // Only two keys are given: 1024 must survive the save, and the size check below shows that the
    // missing keys were added.
    write_text(config_file(), R"({"buffer_size": 1024, "web_enabled": false})");
    AppProcess app(home_.path(), display_);
    ASSERT_TRUE(wait_for_window("Ritmora  v", app).has_value()) << app.stderr_text();
    app.signal(SIGTERM);
    auto status = app.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Saved whole on close, keeping the file's values.
    Json saved = Json::parse(read_text(config_file()));
    EXPECT_EQ(saved["buffer_size"], 1024);
    EXPECT_EQ(saved.size(), Config{}.to_json().size());
}

TEST_F(AppWindow, AnUnreadableFileIsMovedAsideWholeAndSurvivesTheClose) {
    fs::create_directories(config_file().parent_path());
    // Cut off inside the first target, with the object, the list and the outer object left open,
    // so it cannot be parsed.
    const std::string text = "{\"web_enabled\": false, \"targets\": [{\"name\": \"Lights\", \"ip\": \"10.0.0.7\"";
    write_text(config_file(), text);
    AppProcess app(home_.path(), display_);
    auto win = wait_for_window("Ritmora  v", app);
    ASSERT_TRUE(win.has_value()) << app.stderr_text();
    x_->request_close(*win);
    ASSERT_EQ(app.wait(10s), std::optional<int>(0));
    std::vector<fs::path> aside;
    // The name's ending is not fixed, so the directory is searched; rfind with position 0 is a
    // prefix test. Exactly one match is expected.
    for (const auto& e : fs::directory_iterator(config_file().parent_path()))
        if (e.path().filename().string().rfind("ritmora.json.broken-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), text);
    EXPECT_NE(app.stderr_text().find(aside[0].string()), std::string::npos) << app.stderr_text();
    EXPECT_EQ(read_text(config_file()), serialize_config(Config{})) << "the defaults were saved in its place";
}

TEST_F(AppWindow, SecondInstanceWarnsAndExitsWithStatusZero) {
    fs::create_directories(config_file().parent_path());
    write_text(config_file(), R"({"web_enabled": false})");
    AppProcess first(home_.path(), display_);
    ASSERT_TRUE(wait_for_window("Ritmora  v", first).has_value()) << first.stderr_text();

    // Shares the home and display of the first instance, which is known to be up because its
    // window was found.
    AppProcess second(home_.path(), display_);
    // The warning box is titled "Ritmora" (no version), shown on its own.
    std::optional<xcb_window_t> box;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!box && std::chrono::steady_clock::now() < end && second.running()) {
        // A prefix search for "Ritmora" would also match the first instance's main window, whose
        // title begins the same way.
        box = x_->find_window_titled("Ritmora");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(box.has_value()) << second.stderr_text();
    x_->request_close(*box);
    auto status = second.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(first.running()) << "the first instance is not disturbed";
    // Ended by SIGTERM rather than left to the destructor's SIGKILL, so the test also shows that
    // the first instance still closes with status 0.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace ritmora::test
