// The web remote's view of the application: snapshots and posted commands.
#include <gtest/gtest.h>

#include <thread>

#include <QCoreApplication>

#include "app/app_remote.h"
#include "app_rig.h"

namespace ritmora::test {
namespace {

TEST(AppRemote, StoppedSnapshotIsEmpty) {
    AppRig r;
    AppRemote remote(*r.app);
    RemoteState s;
    // Filled beforehand, so the later empty check proves that a read clears old values instead of
    // leaving them in a reused state.
    s.vu = {1.0};
    remote.read_remote_state(s);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.bpm.has_value());
    EXPECT_TRUE(s.vu.empty());
    EXPECT_TRUE(s.odf_flux.empty());
    EXPECT_EQ(s.metro_period_ms, 0);
    EXPECT_EQ(s.bar_beat, -1);
    EXPECT_EQ(s.preset, "Auto");
    ASSERT_EQ(s.presets.size(), 7u);
    EXPECT_EQ(s.presets[1], "Rock / Live");
    EXPECT_EQ(s.min_bpm, 60.0);
}

TEST(AppRemote, RunningSnapshotCopiesTheReadingsFromAnotherThread) {
    AppRig r;
    AppRemote remote(*r.app);
    r.app->_start();
    // Flux equals the index in value, so the newest of the 300 entries is recognisable as 299 at
    // the back of the snapshot.
    for (int i = 0; i < 300; ++i) r.cb().on_debug_odf(i, 0.5 * i, i % 7 == 0);
    const float lv[] = {0.25f, 0.5f};
    r.cb().on_level(lv);
    r.cb().on_debug_acf(0.8, "×2");
    r.cb().on_bpm(126.0);
    r.poll();
    RemoteState s;
    // The main thread waits in join while the snapshot is read, so the test covers reading from
    // another thread but not reading during an update.
    std::thread t([&] { remote.read_remote_state(s); });
    t.join();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.bpm, 126.0);
    EXPECT_EQ(s.vu, (std::vector<double>{0.25, 0.5}));
    ASSERT_EQ(s.odf_flux.size(), REMOTE_ODF_ENTRIES);
    EXPECT_EQ(s.odf_thr.size(), REMOTE_ODF_ENTRIES);
    EXPECT_EQ(s.odf_ons.size(), REMOTE_ODF_ENTRIES);
    EXPECT_EQ(s.odf_flux.back(), 299.0);
    EXPECT_EQ(s.conf, 0.8);
    EXPECT_EQ(s.fix, "×2");
    // 60000 / 126 is 476.19 ms, kept as whole milliseconds.
    EXPECT_EQ(s.metro_period_ms, 476);
}

TEST(AppRemote, StartAndStopLookAtRunningFirst) {
    AppRig r;
    AppRemote remote(*r.app);
    remote.remote_stop();  // not running: nothing is posted
    remote.remote_start();
    QCoreApplication::processEvents();
    EXPECT_TRUE(r.app->running());
    remote.remote_toggle_lock();
    // Both toggles are requested before events are processed, so each has to flip the state it
    // finds when it runs.
    remote.remote_toggle_lock();
    QCoreApplication::processEvents();
    EXPECT_FALSE(r.app->bpm_locked()) << "lock twice leaves the lock as it was";
    remote.remote_preset("Rock / Live");
    // The unknown name comes after a valid one and must leave "Rock / Live" in place.
    remote.remote_preset("No such preset");
    QCoreApplication::processEvents();
    EXPECT_EQ(r.app->config().preset, "Rock / Live");
    const double t0 = r.time.now();
    // Four taps 0.5 s apart give 60 / 0.5 = 120 BPM.
    for (int i = 0; i < 4; ++i) remote.remote_tap(t0 + 0.5 * i);
    QCoreApplication::processEvents();
    EXPECT_EQ(r.app->web_bpm(), 120.0);
    remote.remote_stop();
    QCoreApplication::processEvents();
    EXPECT_FALSE(r.app->running());
}

}  // namespace
}  // namespace ritmora::test
