// The session controller on its own: no window, the screen a log of what the controller asks of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ritmora_app.h"
#include "app/session_view.h"
#include "fake_time.h"
#include "fakes.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;

// Every call of the screen, in order, as "name" or "name argument".
struct ScreenLog final : SessionView {
    // Entries stay in call order, so comparing the vector checks the sequence as well as the
    // content.
    std::vector<std::string> calls;
    std::string status = "Ready.";
    LockLook look = LockLook::Unlocked;

    void note(std::string s) { calls.push_back(std::move(s)); }
    // Filters by prefix and keeps the order: "show_" finds both show_running and show_stopped. A
    // call that matches two of the names would be listed twice, so pass prefixes that do not
    // overlap.
    std::vector<std::string> named(std::initializer_list<const char*> names) const {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            for (const char* n : names)
                if (c.rfind(n, 0) == 0) out.push_back(c);
        return out;
    }

    void set_bpm_label(const std::string& t) override { note("bpm_label " + t); }
    void show_factor_look(bool) override { note("factor_look"); }
    // Kept as a value and not logged, so a filter on "show_" does not pick it up; lock_look()
    // hands the last one back to the controller.
    void show_lock_look(LockLook l) override { look = l; }
    LockLook lock_look() const override { return look; }
    void show_active_preset(const std::string& n) override { note("active_preset " + n); }
    std::string status_text() const override { return status; }
    // Stores the text as well as logging it, because the controller can read it back through
    // status_text().
    void set_status(const std::string& t) override {
        status = t;
        note("status " + t);
    }
    // Drops the duration and acts like a lasting status, so a transient message appears in the log
    // as an ordinary "status" line and does not expire.
    void set_status_transient(const std::string& t, int) override { set_status(t); }
    void update_bar() override { note("update_bar"); }
    void show_running() override { note("show_running"); }
    void show_stopped() override { note("show_stopped"); }
    void set_tray_title(const std::string& t) override { note("tray " + t); }
    // These three display updates leave no trace in the log, so the tests here cannot tell whether
    // they were called.
    void update_vu() override {}
    void update_algo_monitor() override {}
    void update_beat_wheel() override {}
    void flash_target(const std::string& l) override { note("flash " + l); }
    void show_target_error(const std::string& l, bool e) override { note("target_error " + l + (e ? " on" : " off")); }
    void refresh_targets(const Json&) override { note("refresh_targets"); }
    void fill_presets(const Json&, const std::string& a) override { note("fill_presets " + a); }
    void set_link_peers(std::optional<std::size_t>) override { note("link_peers"); }
    void set_click_active(bool a) override { note(std::string("click_active ") + (a ? "on" : "off")); }
    void apply_visibility(const Config&) override { note("apply_visibility"); }
    void follow_settings(const Config&) override { note("follow_settings"); }
    // The kind, title and text go into one entry, for example "dialog error Audio error: No input
    // device", so a single string comparison covers all three.
    void show_dialog(DialogKind k, const std::string& title, const std::string& text) override {
        note(std::string("dialog ") + (k == DialogKind::Error ? "error " : "warning ") + title + ": " + text);
    }
    void close_tray() override { note("close_tray"); }
    void delete_icon_file() override { note("delete_icon_file"); }
    void close_mini() override { note("close_mini"); }
    void hide_main() override { note("hide_main"); }
};

// Builds a controller on fakes with the log as its screen. The order of the members matters: click
// needs time to exist, and app comes last so that it is destroyed first, while the screen, click
// and clock it points to are still alive.
struct ControllerRig {
    TempDir dir;
    fs::path file = dir.path() / "ritmora.json";
    FakeTime time;
    FakeBackends backends;
    FakeClick click{time};
    ScreenLog screen;
    std::unique_ptr<RitmoraApp> app;

    ControllerRig() {
        ControllerParts p;
        p.config_file = file;
        p.clock = &time;
        p.timers = &time;
        // The backends share the controller's timers, so one advance of the fake time moves both.
        backends.timers = &time;
        p.backends = backends.make();
        p.click = &click;
        // The hooks outside the controller land in the same log, to show their place in the order.
        p.settings_tcp_status = [this](const std::string& l, bool c) {
            screen.note("settings_tcp " + l + (c ? " up" : " down"));
        };
        p.close_settings = [this] { screen.note("close_settings"); };
        p.close_services = [this] { screen.note("close_services"); };
        p.quit = [this] { screen.note("quit"); };
        app = std::make_unique<RitmoraApp>(std::move(p));
        // The view is attached before the ticks start, so that no tick finds the controller
        // without a screen.
        app->attach_view(screen);
        app->start_ticks();
    }
    // Advances by exactly one poll period, converted from milliseconds to the seconds FakeTime
    // takes, so queued events are handled without real waiting.
    void poll() { time.advance(RitmoraApp::POLL_MS / 1000.0); }
};

TEST(Controller, StartAndStopReachTheScreenThroughItsView) {
    ControllerRig r;
    r.app->_start();
    ASSERT_TRUE(r.app->running());
    EXPECT_EQ(r.screen.named({"show_", "status", "tray"}),
              (std::vector<std::string>{"show_running", "status Listening…", "tray Listening…"}));
    // Clears the start's entries, so the next comparison sees only what the stop adds.
    r.screen.calls.clear();
    r.app->_stop();
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(r.screen.named({"show_", "status", "tray"}),
              (std::vector<std::string>{"show_stopped", "status Stopped.", "tray Ready"}));
    EXPECT_EQ(r.app->state()._bar_beat, -1) << "the bar is forgotten before the screen draws the stopped state";
}

TEST(Controller, EventsOfThePollTickBecomeScreenCalls) {
    ControllerRig r;
    r.app->_start();
    r.screen.calls.clear();
    // Posted straight into the queue, so no audio or network is needed. Nothing reaches the screen
    // until the poll takes the events out.
    r.app->ui_queue().post_target_send("Lights");
    r.app->ui_queue().post_tcp_status("Desk", false);
    r.app->ui_queue().post_error("No input device");
    r.poll();
    // The events come out in the order they were posted. One lost connection gives two entries,
    // the target's error mark and the settings row. The audio error stops the session first and
    // only then shows its dialog.
    EXPECT_EQ(r.screen.named({"flash", "target_error", "settings_tcp", "show_", "dialog"}),
              (std::vector<std::string>{"flash Lights", "target_error Desk on", "settings_tcp Desk down",
                                        "show_stopped", "dialog error Audio error: No input device"}));
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(r.app->tcp_status().at("Desk"), false);
}

TEST(Controller, TheCloseSequenceRunsItsStepsInOrderAndOnce) {
    ControllerRig r;
    r.app->_start();
    r.screen.calls.clear();
    r.app->_on_close();
    // Shared by the filter and the comparison. Entries must equal a name here exactly, so calls
    // with an argument, such as a status, drop out. A step that ran twice would appear twice and
    // break the equality.
    const std::vector<std::string> order{"close_tray", "show_stopped", "delete_icon_file", "close_settings",
                                         "close_mini", "hide_main",    "close_services",   "quit"};
    std::vector<std::string> seen;
    for (const std::string& c : r.screen.calls)
        if (std::find(order.begin(), order.end(), c) != order.end()) seen.push_back(c);
    EXPECT_EQ(seen, order);
    EXPECT_TRUE(fs::exists(r.file)) << "the configuration is saved on close";
    EXPECT_TRUE(r.app->closing());

    r.screen.calls.clear();
    // A second close, a start and a poll are all tried after closing; each must be ignored, or it
    // would leave an entry in the cleared log.
    r.app->_on_close();
    r.app->_start();
    r.poll();
    EXPECT_TRUE(r.screen.calls.empty()) << "after close nothing reaches the screen";
    EXPECT_FALSE(r.app->running());
}

}  // namespace
}  // namespace ritmora::test
