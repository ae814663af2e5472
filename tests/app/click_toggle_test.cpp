// The click toggle in the controller: its dialogs, the latency handed to the metronome, and what
// turns the click off.
#include <gtest/gtest.h>

#include "app/canvas_widgets.h"
#include "app_rig.h"

namespace ritmora::test {
namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Spelled out in full, so a change of wording in the dialog fails the test.
const char* const CONFLICT_TEXT =
    "The click output device is the same device you are monitoring via Loopback. Turning the click on would feed "
    "it straight back into the analysis.\n\nPlease choose a different output device for the click in Settings.";

TEST(ClickToggle, RefusalsShowTheirDialogAndChangeNothing) {
    // One refusal: config edits the settings, arrange prepares the fakes, and the rest is what the
    // user should see. The field starts counts attempts to open the click output: 0 when the
    // toggle is refused beforehand, 1 when the attempt itself fails.
    struct Case {
        const char* why;
        std::function<void(Config&)> config;
        std::function<void(AppRig&)> arrange;
        DialogKind kind;
        const char* title;
        const char* text;
        int starts;
    };
    const std::vector<Case> cases = {
        {"no device chosen", [](Config&) {}, [](AppRig&) {}, DialogKind::Warning, "No click output device",
         "Choose a click output device in Settings first.", 0},
        {"the device captured through loopback",
         [](Config& c) {
             c.click_device_name = "Speakers";
             c.audio_loopback = true;
             c.audio_device_name = "Speakers (loopback)";
         },
         [](AppRig& r) {
             // The fake reports the conflict by flag, not by comparing names, so the device names
             // here only have to make a believable configuration.
             r.click.conflict = true;
             r.devices.loopback("Speakers (loopback)");  // so the start-up check keeps the choice
         },
         DialogKind::Warning, "Click output conflict", CONFLICT_TEXT, 0},
        {"a device that is gone", [](Config& c) { c.click_device_name = "Speakers"; },
         [](AppRig& r) {
             r.click.start_problem = ClickProblem{false, "Click output device not found",
                                                  "The selected click output device is not available."};
         },
         DialogKind::Warning, "Click output device not found", "The selected click output device is not available.", 1},
        {"a stream that fails to open", [](Config& c) { c.click_device_name = "Speakers"; },
         [](AppRig& r) {
             // The leading bool picks the dialog: true leads to an Error, false in the case above
             // to a Warning.
             r.click.start_problem = ClickProblem{true, "Click output error", "Device unavailable"};
         },
         DialogKind::Error, "Click output error", "Device unavailable", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AppRig r(c.config, false);
        // Has to run before make(), because the start-up check already looks at the devices.
        c.arrange(r);
        r.make();
        r.app->_toggle_click();
        ASSERT_EQ(r.dialogs.size(), 1u);
        EXPECT_EQ(r.dialogs[0].kind, c.kind);
        EXPECT_EQ(r.dialogs[0].title, u(c.title));
        EXPECT_EQ(r.dialogs[0].text, u(c.text));
        // State and canvas are checked separately, since a refused click could leave the button
        // lit while the state says off.
        EXPECT_FALSE(r.app->state()._click_enabled);
        EXPECT_FALSE(r.window->ui()._click_canvas->active());
        EXPECT_EQ(r.click.starts, c.starts);
    }
}

// The counterpart of the loopback refusal: the fake still reports a conflict and both device names
// are equal, so audio_loopback being false is what lets the click turn on.
TEST(ClickToggle, TheConflictRuleOnlyAppliesWhileListeningThroughLoopback) {
    AppRig r(
        [](Config& c) {
            c.click_device_name = "Speakers";
            c.audio_loopback = false;
            c.audio_device_name = "Speakers";
        },
        false);
    r.click.conflict = true;
    r.click.open = false;
    r.make();
    r.app->_toggle_click();
    EXPECT_TRUE(r.dialogs.empty());
    EXPECT_TRUE(r.app->state()._click_enabled);
}

TEST(ClickToggle, OnHandsTheLatencyToTheMetronomeOffClosesAndSessionStopLeavesItOn) {
    AppRig r([](Config& c) { c.click_device_name = "Speakers"; }, false);
    r.click.open = false;
    // An uneven number, so that finding it in the state below means it was handed over from the
    // click output and is not a default.
    r.click.latency = 0.0437;
    r.make();
    r.app->_toggle_click();
    EXPECT_TRUE(r.dialogs.empty());
    EXPECT_TRUE(r.app->state()._click_enabled);
    EXPECT_TRUE(r.window->ui()._click_canvas->active());
    EXPECT_DOUBLE_EQ(r.app->state()._click_output_latency, 0.0437);
    EXPECT_TRUE(r.click.plays.empty()) << "turning the click on plays nothing by itself";

    // A whole session runs while the click is on. The stop count must still be 0 afterwards,
    // because the click belongs to its own toggle and not to the session.
    r.app->_start();
    r.app->_stop();
    EXPECT_TRUE(r.app->state()._click_enabled) << "stopping the session does not turn the click off";
    EXPECT_EQ(r.click.stops, 0);

    // The second toggle takes the off path: the output is stopped once, the canvas goes dark and
    // the trigger id returns to 0, so no scheduled click stays recorded.
    r.app->_toggle_click();
    EXPECT_FALSE(r.app->state()._click_enabled);
    EXPECT_FALSE(r.window->ui()._click_canvas->active());
    EXPECT_EQ(r.click.stops, 1);
    EXPECT_FALSE(r.click.open);
    EXPECT_EQ(r.app->state()._click_trigger_id, 0u);
}

TEST(ClickToggle, CloseTurnsTheClickOff) {
    AppRig r([](Config& c) { c.click_device_name = "Speakers"; });
    r.app->_toggle_click();
    ASSERT_TRUE(r.app->state()._click_enabled);
    // Closing with the click still on has to stop its output exactly once, without a toggle by the
    // user.
    r.app->_on_close();
    EXPECT_FALSE(r.app->state()._click_enabled);
    EXPECT_EQ(r.click.stops, 1);
}

}  // namespace
}  // namespace ritmora::test
