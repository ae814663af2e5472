// The session controller: start and stop, the poll tick, the engine callbacks, close.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include "app_rig.h"
#include "widgets/target_dot.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;

// Covers both ways in: direct calls, which act at once, and posted ones, which wait for the event
// loop. All four must end in one engine and one sender.
TEST(Session, StartTwiceRunsOneEngine) {
    AppRig r;
    r.app->_start();
    r.app->_start();
    r.app->post_start();
    r.app->post_start();
    QCoreApplication::processEvents();
    EXPECT_EQ(r.backends.engines.made, 1);
    EXPECT_EQ(r.backends.engines.started, 1);
    EXPECT_EQ(r.backends.sends.made, 1);
    EXPECT_TRUE(r.app->running());
    EXPECT_TRUE(fs::exists(r.config_file)) << "start saves the configuration first";
}

TEST(Session, EngineArgumentsComeFromTheConfiguration) {
    AppRig r([](Config& c) {
        c.audio_device_index = 3;
        c.buffer_size = 1024;
        c.smoothing = 8;
        c.tap_guide_pct = 25.0;
        c.audio_device_name = "Speakers";
    });
    r.app->_start();
    const EngineParams& p = r.backends.engines.last_params;
    EXPECT_EQ(p.device_index, 3);
    EXPECT_EQ(p.buffer_size, 1024);
    EXPECT_EQ(p.hop_size, 512);
    EXPECT_EQ(p.smoothing, 8);
    // The configuration holds a percentage and the engine takes a fraction, so 25 becomes 0.25.
    EXPECT_DOUBLE_EQ(p.tap_guide_frac, 0.25);
    EXPECT_EQ(p.preset.min_bpm, 60.0);
    EXPECT_EQ(p.preset.mul2_gate, 155.0);
    EXPECT_FALSE(p.loopback);
    EXPECT_EQ(p.sc_device_name, "") << "the capture name goes to the engine only for loopback";
}

TEST(Session, StopLeavesTheSameStateFromAnyState) {
    AppRig r;
    // One list of checks for all three starting points; the label says which of them failed.
    auto check_stopped = [&](const char* when) {
        const AppState& s = r.app->state();
        EXPECT_FALSE(s._running) << when;
        EXPECT_EQ(r.app->engine(), nullptr) << when;
        EXPECT_EQ(s._metro_period_ms, 0) << when;
        EXPECT_EQ(s._metro_id, 0u) << when;
        EXPECT_EQ(s._bar_beat, -1) << when;
        EXPECT_FALSE(s._bpm_locked) << when;
        EXPECT_FALSE(s._auto_locked) << when;
        EXPECT_FALSE(s.web_bpm().has_value()) << when;
        EXPECT_EQ(s._last_sent_bpm, -1.0) << when;
        EXPECT_TRUE(s._tap_times.empty()) << when;
        EXPECT_EQ(s._tap_lock_until, 0.0) << when;
        EXPECT_TRUE(r.app->current_levels().empty()) << when;
        EXPECT_TRUE(r.app->odf().flux.empty()) << when;
        EXPECT_EQ(r.app->acf().conf, 0.0) << when;
        EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("Stopped.")) << when;
        EXPECT_EQ(r.window->ui()._lbl_bpm->text(), QString::fromUtf8("--.-")) << when;
        EXPECT_EQ(r.window->ui()._btn_lock->text(), QString::fromUtf8("🔓 LOCK")) << when;
        EXPECT_FALSE(r.window->ui()._btn_resync->isEnabled()) << when;
    };
    r.app->_stop();
    check_stopped("idle");
    r.app->_start();
    // From here to the stop, the test fills the state that the stop has to clear: the lock, the
    // levels, the onset and confidence data, and the taps.
    r.app->_toggle_lock();
    const float lv[] = {0.5f};
    // No poll runs before the stop, so whatever these callbacks leave behind must be gone without
    // one.
    r.cb().on_level(lv);
    r.cb().on_debug_odf(1.0, 0.5, true);
    r.cb().on_debug_acf(0.4, "×2");
    r.app->_tap(r.time.now());
    // A second tap half a second after the first gives a tempo, so the stop has a tap result to
    // undo.
    r.app->_tap(r.time.now() + 0.5);
    r.app->_stop();
    check_stopped("running");
    EXPECT_EQ(r.backends.engines.stopped, 1);
    r.app->_stop();
    check_stopped("stopped");
    // The count stays at 1: stopping a stopped session resets the state again but has no engine
    // left to stop.
    EXPECT_EQ(r.backends.engines.stopped, 1);
    EXPECT_NE(r.app->sender(), nullptr) << "stop keeps the session's sender";
}

TEST(Session, FactorCarriesOverIntoTheNextSession) {
    AppRig r;
    r.app->_start();
    r.app->_bpm_mul2();
    r.app->_stop();
    r.app->_start();
    EXPECT_EQ(r.app->bpm_factor(), 2.0);
    // The reading is 120 and the factor of 2 set in the first session still applies, so 240 is
    // shown.
    r.cb().on_bpm(120.0);
    r.poll();
    EXPECT_EQ(r.window->ui()._lbl_bpm->text(), QString::fromUtf8("240.00"));
}

TEST(Session, EngineErrorStopsTheSessionThenShowsAudioError) {
    AppRig r;
    r.app->_start();
    // The error comes from another thread, as it would from an engine. It is only queued there;
    // the stop and the dialog happen at the next poll on the UI thread.
    std::thread t([&] { r.cb().on_error("Invalid device [PaErrorCode -9996]"); });
    t.join();
    r.poll();
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(r.backends.engines.stopped, 1);
    ASSERT_EQ(r.dialogs.size(), 1u);
    EXPECT_EQ(r.dialogs[0].kind, DialogKind::Error);
    EXPECT_EQ(r.dialogs[0].title, QString::fromUtf8("Audio error"));
    EXPECT_EQ(r.dialogs[0].text, QString::fromUtf8("Invalid device [PaErrorCode -9996]"));
    // An error while stopped stops again, harmlessly, and still shows the dialog.
    r.app->ui_queue().post_error("late");
    r.poll();
    EXPECT_EQ(r.dialogs.size(), 2u);
}

TEST(Session, TheModalAudioErrorDialogWaitsAndTheDrainGoesOn) {
    // The real message box, closed by a timer as soon as it is up.
    TempDir dir;
    FakeTime time;
    FakeBackends backends;
    AppDeps d;
    d.config_file = dir.path() / "ritmora.json";
    d.clock = &time;
    d.timers = &time;
    d.backends = backends.make();
    d.quit = [] {};
    AppRoot root(std::move(d));
    RitmoraApp& app = root.app();
    root.window().show();
    app._start();
    app.ui_queue().post_error("No input device");
    // Queued behind the error, so it can only be handled after the modal dialog has returned.
    app.ui_queue().post_target_send("127.0.0.1");
    // Must exist before time advances, because the dialog opens inside that call and does not
    // return until something closes it.
    ModalCloser closer;
    time.advance(0.02);
    ASSERT_EQ(closer.seen.size(), 1u);
    EXPECT_EQ(closer.seen[0].title, QString::fromUtf8("Audio error"));
    EXPECT_EQ(closer.seen[0].text, QString::fromUtf8("No input device"));
    EXPECT_FALSE(app.running());
    EXPECT_EQ(root.window().ui()._target_dots.at("127.0.0.1")->fill(), TargetDot::UDP_COL)
        << "the entry after the error was handled once the dialog closed";
}

TEST(Session, StartWhoseSaveFailsCreatesNothing) {
    // The false puts off building the application, so that the path can be changed first.
    AppRig r({}, false);
    // The folder is never created, so the save cannot succeed. Start saves before it creates
    // anything, and therefore gives up with no sender, no engine and no dialog.
    r.config_file = r.dir.path() / "missing-folder" / "ritmora.json";
    r.make();
    r.app->_start();
    r.poll();
    EXPECT_EQ(r.backends.engines.made, 0);
    EXPECT_EQ(r.backends.sends.made, 0);
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("Ready."));
    EXPECT_TRUE(r.dialogs.empty());
}

TEST(Session, AValueOfTheWrongTypeRefusesTheStartWithItsOwnText) {
    AppRig r({}, false);
    // Written before make(), so the application meets the wrong type when it loads the file.
    write_text(r.config_file, R"({"buffer_size": "large", "smoothing": 3})");
    r.make();
    r.app->_start();
    r.poll();
    EXPECT_EQ(r.backends.engines.made, 0);
    EXPECT_FALSE(r.app->running());
    ASSERT_EQ(r.dialogs.size(), 1u);
    EXPECT_EQ(r.dialogs[0].title, QString::fromUtf8("Audio error"));
    // The text names the key, so the user can find the value to correct.
    EXPECT_TRUE(r.dialogs[0].text.contains(QString::fromUtf8("\"buffer_size\""))) << r.dialogs[0].text.toStdString();
    // The bad value is kept in the file, not replaced by a default.
    r.app->_on_close();
    EXPECT_NE(read_text(r.config_file).find("\"buffer_size\": \"large\""), std::string::npos);
}

TEST(Session, FirstLaunchWithoutAFileThenCloseWritesExactlyTheDefaults) {
    AppRig r;
    ASSERT_FALSE(fs::exists(r.config_file));
    r.window->show();
    r.window->close();  // the window manager's close request
    // The quit callback only counts here, which lets the test see that closing the window asked to
    // quit once.
    EXPECT_EQ(r.quits, 1);
    EXPECT_FALSE(r.window->isVisible());
    // Compares the whole text, so an extra, missing or reordered key in the saved file fails the
    // test.
    EXPECT_EQ(read_text(r.config_file), serialize_config(Config{}));
}

TEST(Session, CloseRequestFromAnotherThreadRunsTheCloseSequence) {
    AppRig r;
    r.app->_start();
    r.app->_apply_preset_live("Latin");
    // The request from the other thread is only posted; the sequence itself runs when this thread
    // processes its events.
    std::thread t([&] { r.app->request_close(); });
    t.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(r.quits, 1);
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(r.backends.engines.stopped, 1);
    // Loads the file again to prove that the close saved the preset chosen while running.
    EXPECT_EQ(load_config(r.config_file).preset, "Latin");
    // Timers may still be waiting after the close. One second of simulated time may use them up
    // but must not leave more than before.
    const std::size_t pending = r.time.pending();
    r.time.advance(1.0);
    EXPECT_LE(r.time.pending(), pending) << "no tick re-arms after close";
    r.app->request_close();
    QCoreApplication::processEvents();
    EXPECT_EQ(r.quits, 1) << "close runs once";
}

TEST(Session, TapWhileStoppedSendsThroughTheLastSessionsSender) {
    AppRig r;
    r.app->_tap(r.time.now());
    // Half a second between taps is 60 / 0.5 = 120 BPM. The readout works with no sender at all.
    r.app->_tap(r.time.now() + 0.5);
    EXPECT_EQ(r.window->ui()._lbl_bpm->text(), QString::fromUtf8("120.00")) << "taps work before any session";
    EXPECT_EQ(r.backends.sends.made, 0);
    r.app->_start();
    r.app->_stop();
    // Empties the log, so that only the message caused by the taps after the stop is compared.
    r.backends.sends.take();
    r.app->_tap(r.time.now() + 10.0);
    // Taps 0.6 s apart give 100 BPM, sent through the sender that the stop left in place.
    r.app->_tap(r.time.now() + 10.6);
    EXPECT_EQ(r.backends.sends.of("bpm"), (std::vector<std::string>{"bpm 100.00"}));
}

TEST(Session, ReadingsFlowFromTheCallbacksToTheReadoutAndTheTargets) {
    AppRig r;
    r.app->_start();
    r.cb().on_bpm(128.0);
    r.cb().on_debug_acf(0.9, "");
    r.poll();
    EXPECT_EQ(r.window->ui()._lbl_bpm->text(), QString::fromUtf8("128.00"));
    // 60000 / 128 is 468.75; the period is kept in whole milliseconds and cut down.
    EXPECT_EQ(r.app->metro_period_ms(), 468);
    EXPECT_EQ(r.backends.sends.of("bpm"), (std::vector<std::string>{"bpm 128.00"}));
    r.cb().on_beat_phase(r.time.now() + 0.3);
    r.poll();
    EXPECT_NE(r.app->state()._metro_id, 0u);
    r.time.advance(0.3);
    EXPECT_EQ(r.backends.sends.of("bar"), (std::vector<std::string>{"bar 1"}));
    EXPECT_EQ(r.window->ui()._beat_num_label->text(), QString::fromUtf8("1"));
    r.cb().on_confidence(0.5);
    // Checked without a poll in between: the confidence reaches the sender from the callback
    // itself, not through the queue.
    EXPECT_EQ(r.backends.sends.of("conf").size(), 1u);
    EXPECT_GT(r.backends.sends.ticks, 10) << "the poll tick drives the sender's retries";
}

// Runs the same loss of beat with and without the hold setting. Without it, readout, period, bar
// position and tick timer are all cleared; with it, all of them carry on at 120 BPM.
TEST(Session, NoBeatClearsTheReadoutAndTheMetronomeUnlessHeld) {
    for (bool hold : {false, true}) {
        AppRig r([hold](Config& c) { c.metro_hold_on_nobeat = hold; });
        r.app->_start();
        r.cb().on_debug_acf(0.9, "");
        r.cb().on_bpm(120.0);
        r.poll();
        r.cb().on_beat_phase(r.time.now() + 0.2);
        r.poll();
        // Runs past the first beat, 0.2 s after the prediction, so a bar position exists that the
        // loss of beat could clear.
        r.time.advance(0.5);
        ASSERT_GE(r.app->bar_beat(), 0);
        // An empty reading is how the engine reports that it finds no beat.
        r.cb().on_bpm(std::nullopt);
        r.poll();
        if (!hold) {
            EXPECT_EQ(r.window->ui()._lbl_bpm->text(), QString::fromUtf8("---"));
            EXPECT_EQ(r.app->metro_period_ms(), 0);
            EXPECT_EQ(r.app->bar_beat(), -1);
            EXPECT_EQ(r.app->state()._metro_id, 0u);
            EXPECT_FALSE(r.app->web_bpm().has_value());
        } else {
            EXPECT_EQ(r.window->ui()._lbl_bpm->text(), QString::fromUtf8("120.00"));
            EXPECT_EQ(r.app->metro_period_ms(), 500);
            EXPECT_NE(r.app->state()._metro_id, 0u);
            EXPECT_EQ(r.app->web_bpm(), 120.0);
        }
    }
}

TEST(Session, EntriesOfAnEndedSessionAreDropped) {
    AppRig r;
    r.app->_start();
    // A copy, so the callbacks of the ended session can still be called after the stop. What they
    // queue must not reach the readout or the period.
    auto old = r.cb();
    r.app->_stop();
    old.on_bpm(130.0);
    old.on_beat_phase(r.time.now() + 0.1);
    r.poll();
    EXPECT_EQ(r.window->ui()._lbl_bpm->text(), QString::fromUtf8("--.-"));
    EXPECT_EQ(r.app->metro_period_ms(), 0);
}

TEST(Session, AutoLockFollowsTheConfidenceWithHysteresis) {
    AppRig r([](Config& c) { c.auto_lock_confidence = 0.5; });
    r.app->_start();
    struct Step {
        double conf;
        bool locked;
    };
    // The order matters. With a threshold of 0.5, 0.49 locks, and 0.52 keeps the lock although it
    // is above the threshold; only 0.55 releases it. The last step goes back to 0.52 and stays
    // unlocked, since an open lock closes only below the threshold.
    for (const Step s : {Step{0.60, false}, Step{0.49, true}, Step{0.52, true}, Step{0.55, false}, Step{0.52, false}}) {
        r.cb().on_debug_acf(s.conf, "");
        r.poll();  // the auto-lock acts on the UI thread
        EXPECT_EQ(r.app->auto_locked(), s.locked) << s.conf;
    }
    r.cb().on_debug_acf(0.3, "");
    r.poll();
    EXPECT_EQ(r.window->ui()._btn_lock->text(), QString::fromUtf8("🔒 AUTO"));
    // A reading that arrives during the auto-lock sets the status to the reason for the lock.
    r.cb().on_bpm(120.0);
    r.poll();
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("Auto-Locked: Low confidence threshold"));
    r.cb().on_debug_acf(0.9, "");
    // Both reports are handled in one poll: the confidence lifts the lock, and the new reading of
    // 121 is shown already.
    r.cb().on_bpm(121.0);
    r.poll();
    EXPECT_EQ(r.window->ui()._btn_lock->text(), QString::fromUtf8("🔓 LOCK"));
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("Listening…"));
    EXPECT_EQ(r.window->ui()._lbl_bpm->text(), QString::fromUtf8("121.00"));
}

TEST(Session, AutoLockIsOffAtZero) {
    AppRig r;
    r.app->_start();
    // A confidence near zero would lock under almost any threshold, so staying unlocked shows that
    // the default setting turns the feature off.
    r.cb().on_debug_acf(0.01, "");
    r.poll();
    EXPECT_FALSE(r.app->auto_locked());
}

TEST(Session, AutoPresetGatesNarrowAndWidenOnlyUnderAuto) {
    AppRig r([](Config& c) {
        // These differ from the built-in gates of 90 and 155, so the return to 85 and 150 below
        // can only come from the configured entry.
        c.presets["Auto"]["div2_gate"] = 85;
        c.presets["Auto"]["mul2_gate"] = 150;
    });
    r.app->_start();
    // The gates act on the UI thread, at the poll tick after the report.
    r.cb().on_stabilized(128.0);
    // Still the fake's starting value: the callback has only queued its report, and the engine's
    // gates change at the poll.
    EXPECT_DOUBLE_EQ(r.backends.engines.div2, -1.0);
    r.poll();
    // At 128 BPM the gates become 96 and 160, which are 0.75 and 1.25 times the tempo.
    EXPECT_DOUBLE_EQ(r.backends.engines.div2, 96.0);
    EXPECT_DOUBLE_EQ(r.backends.engines.mul2, 160.0);
    r.cb().on_stabilized(60.0);
    r.poll();
    // 0.75 times 60 would be 45, below the 50 expected here.
    EXPECT_DOUBLE_EQ(r.backends.engines.div2, 50.0);
    r.cb().on_stabilized(180.0);
    r.poll();
    // 1.25 times 180 would be 225, above the 210 expected here.
    EXPECT_DOUBLE_EQ(r.backends.engines.mul2, 210.0);
    // A tempo change gives up the narrowed gates and goes back to those of the preset.
    r.cb().on_tempo_change();
    r.poll();
    EXPECT_DOUBLE_EQ(r.backends.engines.div2, 85.0);
    EXPECT_DOUBLE_EQ(r.backends.engines.mul2, 150.0);

    r.app->_apply_preset_live("Rock / Live");
    // Puts a marker in the fake, so a gate set by either of the next two reports would show.
    r.backends.engines.div2 = -1.0;
    r.cb().on_stabilized(128.0);
    r.cb().on_tempo_change();
    r.poll();
    EXPECT_EQ(r.backends.engines.div2, -1.0) << "other presets keep their own gates";
    EXPECT_EQ(r.app->config().div2_gate.value, 95.0) << "the configuration is left alone";
}

TEST(Session, TempoChangeWithoutAnAutoEntryUsesTheBuiltInGates) {
    // Without the entry there are no configured gates to return to, so the built-in pair of 90 and
    // 155 is used.
    AppRig r([](Config& c) { c.presets.erase("Auto"); });
    r.app->_start();
    r.cb().on_tempo_change();
    r.poll();
    EXPECT_EQ(r.backends.engines.div2, 90.0);
    EXPECT_EQ(r.backends.engines.mul2, 155.0);
}

TEST(Session, TransientStatusEndsWithTheSessionsBaseText) {
    AppRig r;
    r.app->_set_status_transient("first", 3000);
    r.time.advance(1.0);
    // The second message replaces the first and brings its own time: it is due to end at 2.0 s,
    // not at the 3.0 s of the first.
    r.app->_set_status_transient("second", 1000);
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("second"));
    r.time.advance(0.99);
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("second"));
    r.time.advance(0.02);
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("Stopped."))
        << "not Ready. before the first start";
    // Starting changes the base text, so the next transient message must give way to "Listening…"
    // instead of "Stopped."
    r.app->_start();
    r.app->_apply_preset_live("Latin");
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("Preset: Latin"));
    r.time.advance(2.01);
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("Listening…"));
}

TEST(Session, AutostartStartsAfter300ms) {
    AppRig r([](Config& c) { c.autostart = true; });
    // Checks both sides of the delay: not yet at 0.29 s, running by 0.31 s.
    r.time.advance(0.29);
    EXPECT_FALSE(r.app->running());
    r.time.advance(0.02);
    EXPECT_TRUE(r.app->running());
}

TEST(Session, TcpStatusMarksTheDotAndIsRemembered) {
    AppRig r([](Config& c) {
        c.targets = Json::array({default_osc_target()});
        // The dot and the remembered status are both found by this name.
        c.targets[0]["name"] = "Desk";
        c.targets[0]["protocol"] = "tcp";
    });
    r.app->_start();
    r.backends.on_tcp("Desk", false);
    r.poll();
    EXPECT_TRUE(r.window->ui()._target_dots.at("Desk")->has_error_cross());
    EXPECT_EQ(r.app->tcp_status().at("Desk"), false);
    r.app->_stop();
    EXPECT_FALSE(r.window->ui()._target_dots.at("Desk")->has_error_cross()) << "stop clears the marks";
    // The sender outlives the stop, so its reports are still taken afterwards.
    r.backends.on_tcp("Desk", true);
    r.poll();
    EXPECT_EQ(r.app->tcp_status().at("Desk"), true);
}

TEST(Session, AFailingSenderSetUpShowsTheErrorAndStartsNothing) {
    AppRig r;
    r.backends.sender_throws = true;
    r.app->_start();
    r.poll();
    EXPECT_FALSE(r.app->running());
    // The sender is set up before the engine, so its failure leaves no engine behind to stop.
    EXPECT_EQ(r.backends.engines.made, 0);
    ASSERT_EQ(r.dialogs.size(), 1u);
    EXPECT_TRUE(r.dialogs[0].text.contains(QString::fromUtf8("no sockets")));
}

TEST(Session, WebCommandsArePostedAndRunOnTheUiThread) {
    AppRig r;
    // Posts in a fixed order and is joined before anything runs, so the results below also depend
    // on the calls being carried out in that order.
    std::thread t([&] {
        r.app->post_start();
        r.app->post_mul2();
        r.app->post_toggle_lock();
        r.app->post_preset("Latin");
        r.app->post_tap(r.time.now());
        r.app->post_tap(r.time.now() + 0.5);
    });
    t.join();
    EXPECT_FALSE(r.app->running()) << "nothing runs before the UI thread takes the calls";
    QCoreApplication::processEvents();
    EXPECT_TRUE(r.app->running());
    EXPECT_EQ(r.app->bpm_factor(), 2.0);
    EXPECT_TRUE(r.app->bpm_locked());
    EXPECT_EQ(r.app->config_view().preset, "Latin");
    EXPECT_EQ(r.app->config_view().max_bpm, 125.0);
    // The taps give 120 BPM and the posted factor doubles it to 240. The lock does not hold taps
    // back, and the preset's maximum of 125 does not limit them.
    EXPECT_EQ(r.app->web_bpm(), 240.0);
}

}  // namespace
}  // namespace ritmora::test
