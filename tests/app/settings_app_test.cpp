// The settings window from the controller's side: the ☰ button, one window at a time, Save's
// restart of a running session, posted commands while it is open, the start-up device check and
// the loopback form of the stored device.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include "app_rig.h"
#include "settings/general_section.h"
#include "settings/input_section.h"
#include "settings/settings_window.h"
#include "settings/targets_section.h"
#include "theme/theme.h"
#include "widgets/target_list_row.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;

// Looks through every widget in the process, so a window opened by any route is found. The
// isHidden filter leaves out windows that are closed but not yet destroyed. The order of
// allWidgets is unspecified, which does not matter while at most one window is open.
std::vector<SettingsWindow*> settings_windows() {
    std::vector<SettingsWindow*> out;
    for (QWidget* w : QApplication::allWidgets())
        if (auto* s = qobject_cast<SettingsWindow*>(w); s && !s->isHidden()) out.push_back(s);
    return out;
}

// The test bodies run outside an event loop, so objects given to deleteLater stay alive until this
// delivers their DeferredDelete events. The null receiver means all objects, and other kinds of
// posted events stay queued.
void drain_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

TEST(SettingsFromTheApp, TheSettingsButtonOpensOneWindowAtATime) {
    AppRig r;
    r.window->show();
    QTest::mouseClick(r.window->ui()._btn_settings, Qt::LeftButton);
    auto open = settings_windows();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]->windowTitle(), QString::fromUtf8("Settings"));
    EXPECT_EQ(open[0]->parentWidget(), r.window);
    EXPECT_EQ(QApplication::activeModalWidget(), open[0]);
    // The open window is modal and blocks user input to the main window, so the second request
    // enters through the controller's own method instead of a click.
    r.root->_open_settings();
    // Compares pointers as well as the count, so a replacement window would fail here too.
    EXPECT_EQ(settings_windows(), open) << "a second request raises the open window";
    open[0]->_cancel();
    // Treat open[0] as gone from here on; the later checks fetch the window afresh.
    drain_deletes();
    EXPECT_TRUE(settings_windows().empty());
    r.root->_open_settings();
    EXPECT_EQ(settings_windows().size(), 1u) << "after closing, a new window opens";
    settings_windows()[0]->_cancel();
    drain_deletes();
}

// The counters add up over the life of the rig. The first start makes one engine, and Save stops
// it and makes a second, which gives made 2, started 2 and stopped 1 with the session still
// running.
TEST(SettingsFromTheApp, SaveWhileListeningRestartsOnceWithTheNewValues) {
    AppRig r;
    r.app->_start();
    ASSERT_EQ(r.backends.engines.made, 1);
    r.root->_open_settings();
    SettingsWindow* w = settings_windows().at(0);
    // On a combo box that is not editable, setCurrentText changes nothing unless an item has this
    // exact text, so 1024 has to stay among the choices.
    w->_input->_buffer->setCurrentText(QStringLiteral("1024"));
    w->_general->_vu->setChecked(false);
    w->_save();
    drain_deletes();
    EXPECT_TRUE(settings_windows().empty());
    EXPECT_EQ(r.backends.engines.made, 2);
    EXPECT_EQ(r.backends.engines.started, 2);
    EXPECT_EQ(r.backends.engines.stopped, 1);
    EXPECT_EQ(r.backends.sends.made, 2) << "a new sender with the new targets";
    EXPECT_EQ(r.backends.engines.last_params.buffer_size, 1024);
    // The test picks no hop size; the expected 512 is half of the 1024 buffer chosen above.
    EXPECT_EQ(r.backends.engines.last_params.hop_size, 512);
    EXPECT_TRUE(r.app->running());
    EXPECT_FALSE(r.app->config().show_vu_meter);
    // Reads the file back from disk, so the value must have been stored and not only applied in
    // memory.
    EXPECT_EQ(load_config(r.config_file).buffer_size, 1024);
}

// Save must write the file even when no field was edited, yet it may only restart a session that
// was running. With none running, no engine is made at all.
TEST(SettingsFromTheApp, SaveWhileStoppedDoesNotStart) {
    AppRig r;
    r.root->_open_settings();
    settings_windows().at(0)->_save();
    drain_deletes();
    EXPECT_EQ(r.backends.engines.made, 0);
    EXPECT_FALSE(r.app->running());
    EXPECT_TRUE(fs::exists(r.config_file));
}

// The preset changes behind the open window, from Auto to Latin. Cancel then returns to the
// configuration from before the window opened, so that outside change is undone as well, while the
// session started meanwhile keeps its one engine.
TEST(SettingsFromTheApp, PostedCommandsRunWhileTheWindowIsOpenAndCancelPutsBackThePreset) {
    AppRig r;
    r.root->_open_settings();
    r.app->post_start();
    r.app->post_preset("Latin");
    // Runs what the two post calls queued. The modal window must not stop this delivery.
    QCoreApplication::processEvents();
    EXPECT_TRUE(r.app->running()) << "a web command is not held up by the modal window";
    EXPECT_EQ(r.app->config().preset, "Latin");
    settings_windows().at(0)->_cancel();
    drain_deletes();
    EXPECT_EQ(r.app->config().preset, "Auto") << "Cancel restores the whole configuration";
    EXPECT_TRUE(r.app->running()) << "Cancel neither stops nor starts";
    EXPECT_EQ(r.backends.engines.made, 1);
}

TEST(SettingsFromTheApp, ClosingTheMainWindowDropsTheWindowsEdits) {
    // Fixes autostart to false at first, so an edit that leaked into the file would read back as
    // true.
    AppRig r([](Config& c) { c.autostart = false; });
    r.root->_open_settings();
    SettingsWindow* w = settings_windows().at(0);
    w->_general->_autostart->setChecked(true);
    // The main window goes away while the settings window still holds an unsaved tick. Closing has
    // to act like Cancel here, not like Save.
    r.app->_on_close();
    drain_deletes();
    EXPECT_TRUE(settings_windows().empty());
    EXPECT_FALSE(load_config(r.config_file).autostart);
}

// Follows a connection state by target key through the queue, the controller's stored map and the
// row's dot: accent for disconnected, dim for not known, green for connected.
TEST(SettingsFromTheApp, TcpStatesReachTheRowsOfTheOpenWindow) {
    AppRig r([](Config& c) {
        // The second name is a single space and counts as no name, so its states arrive under
        // 10.0.0.9.
        c.targets = Json::parse(R"([{"name": "desk", "ip": "127.0.0.1", "port": 9000, "protocol": "tcp"},
                                    {"name": " ", "ip": "10.0.0.9", "port": 9001, "protocol": "tcp"}])");
    });
    r.app->ui_queue().post_tcp_status("desk", false);  // known before the window opens
    // Handles the queued state before the window exists, so the row can only get it from what the
    // controller remembered.
    r.poll();
    r.root->_open_settings();
    SettingsWindow* w = settings_windows().at(0);
    // A reference into the window's own list. It must not be used after the window is cancelled
    // and its deletion drained.
    const std::vector<TargetListRow*>& rows = w->_targets->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->dot_colour(), QColor(theme::ACCENT)) << "the last known state shows at opening";
    EXPECT_EQ(rows[1]->dot_colour(), QColor(theme::FG_DIM)) << "no state known yet";
    r.app->ui_queue().post_tcp_status("desk", true);
    r.app->ui_queue().post_tcp_status("10.0.0.9", true);  // a target without a name goes by its address
    r.poll();
    EXPECT_EQ(rows[0]->dot_colour(), QColor(theme::GREEN));
    EXPECT_EQ(rows[1]->dot_colour(), QColor(theme::GREEN));
    w->_cancel();
    drain_deletes();
    r.app->ui_queue().post_tcp_status("desk", false);
    r.poll();  // no window: nothing to pass on
    // The state is still recorded with no window open. The at call throws if the key is missing,
    // so this also proves that desk is known.
    EXPECT_FALSE(r.app->tcp_status().at("desk"));
}

// Device numbers can change between runs, so the stored name decides. The stored index is 7, but
// rig_mic is the second device registered, after default, so the check must correct the index to
// 1.
TEST(SettingsFromTheApp, StartUpCheckTakesTheStoredNamesIndex) {
    AppRig r(
        [](Config& c) {
            c.audio_device_index = 7;
            c.audio_device_name = "rig_mic";
            c.audio_hostapi_name = "ALSA";
        },
        false);
    // The false passed above puts off building the application until make. The devices have to be
    // registered first, because the start-up check looks them up while the application is being
    // built.
    r.devices.api(0, "ALSA").device("default", 0, 32, 32).device("rig_mic", 0, 2, 0);
    r.make();
    EXPECT_EQ(r.app->config().audio_device_index, 1);
    r.app->_start();
    // The engine must get the corrected index too, not the stored 7.
    EXPECT_EQ(r.backends.engines.last_params.device_index, 1);
}

// A negative index is refused only for a device stream. A loopback endpoint is found by its name,
// so -1 is acceptable there and the engine receives no index at all.
TEST(SettingsFromTheApp, ALoopbackChoiceStartsAndANegativeDeviceIndexIsRefused) {
    const std::string LB = audio::loopback_hostapi_name();
    struct Case {
        const char* what;
        bool loopback;
        std::int64_t index;
        bool starts;
    } cases[] = {
        {"loopback endpoint, index -1", true, -1, true},
        {"device stream, index -1", false, -1, false},
        {"device stream, index 2", false, 2, true},
    };
    for (const Case& k : cases) {
        // A fresh rig for each case starts the counters and the dialog list from zero, so made is
        // 1 or 0 and never a running total.
        AppRig r(
            [&](Config& c) {
                c.audio_loopback = k.loopback;
                c.audio_device_index = k.index;
                c.audio_device_name = k.loopback ? "Monitor of Speakers" : "";
                c.audio_hostapi_name = k.loopback ? LB : "";
            },
            false);
        // Registered before make, so the start-up check can find the endpoint and keep the
        // loopback choice.
        r.devices.loopback("Monitor of Speakers");
        r.make();
        ASSERT_EQ(r.app->config().audio_loopback, k.loopback) << k.what << ": kept by the start-up check";
        r.app->_start();
        r.poll();
        EXPECT_EQ(r.app->running(), k.starts) << k.what;
        EXPECT_EQ(r.backends.engines.made, k.starts ? 1 : 0) << k.what;
        if (k.starts) {
            const EngineParams& p = r.backends.engines.last_params;
            EXPECT_EQ(p.loopback, k.loopback) << k.what;
            EXPECT_EQ(p.sc_device_name, k.loopback ? "Monitor of Speakers" : "") << k.what;
            // The literal 2 is right because the only device case that starts uses index 2.
            // Another starting case with a different index would need k.index here.
            EXPECT_EQ(p.device_index, k.loopback ? std::nullopt : std::optional<int>(2)) << k.what;
            EXPECT_TRUE(r.dialogs.empty()) << k.what;
        } else {
            // A refused start shows exactly one dialog. The assertion also guards the indexing
            // below.
            ASSERT_EQ(r.dialogs.size(), 1u) << k.what;
            EXPECT_EQ(r.dialogs[0].title, QString::fromUtf8("Audio error"));
            // The message must name the configuration key, so the user can tell which setting was
            // refused.
            EXPECT_TRUE(r.dialogs[0].text.contains(QStringLiteral("audio_device_index"))) << k.what;
        }
    }
}

}  // namespace
}  // namespace ritmora::test
