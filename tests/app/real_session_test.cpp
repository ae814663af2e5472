// Sessions with the real engine on PortAudio and the real OSC sender, on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <lo/lo.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>

#include "app_rig.h"
#include "audio/portaudio_system.h"

namespace ritmora::test {
namespace {

// Builds the whole application from a saved configuration and records its dialogs instead of
// showing them. The dialog callback captures this, so a rig must stay where it was built. Members
// are destroyed in reverse order, so root goes before the dialogs it writes to and the folder that
// holds its configuration; app and window only point into root.
struct RealRig {
    TempDir dir;
    std::vector<Dialog> dialogs;
    std::unique_ptr<AppRoot> root;
    RitmoraApp* app = nullptr;
    MainWindow* window = nullptr;
    // The edit changes a default configuration before it is saved, because the application reads
    // its settings from the file.
    explicit RealRig(const std::function<void(Config&)>& edit) {
        const std::filesystem::path file = dir.path() / "ritmora.json";
        Config c;
        edit(c);
        EXPECT_TRUE(save_config(c, file));
        AppDeps d;  // real clock, Qt timers, engine and sender
        d.config_file = file;
        d.show_dialog = [this](DialogKind k, const QString& title, const QString& text) {
            dialogs.push_back({k, title, text});
        };
        d.quit = [] {};
        root = std::make_unique<AppRoot>(std::move(d));
        app = &root->app();
        window = &root->window();
    }
    // Runs the event loop until `done` or the time is up.
    bool wait_for(const std::function<bool()>& done, int ms) {
        // Queued calls and Qt timers only run while events are processed, so the wait has to pump
        // the loop rather than sleep. The condition is checked once more at the end, so one met in
        // the last round still counts.
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
};

TEST(RealSession, MissingInputDeviceEndsInTheAudioErrorDialogWithPortAudiosText) {
    RealRig r([](Config& c) {
        c.audio_device_index = 9999;
        // Without targets the real sender has nowhere to send.
        c.targets = Json::array();
    });
    r.app->_start();
    // Start returns before the device has failed. The error comes back later through the event
    // loop, which is why the session still counts as running here.
    EXPECT_TRUE(r.app->running());
    ASSERT_TRUE(r.wait_for([&] { return !r.dialogs.empty(); }, 10000));
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(r.dialogs[0].title, QString::fromUtf8("Audio error"));
    EXPECT_FALSE(r.dialogs[0].text.isEmpty());
    // The wording depends on the machine and its audio backend, so the test only requires some
    // text and prints it for the log.
    std::printf("engine error text: %s\n", r.dialogs[0].text.toUtf8().constData());
    EXPECT_EQ(r.window->ui()._btn_start->text(), QString::fromUtf8("▶  START"));
}

TEST(RealSession, WithNoInputDeviceAtAllStartEndsInTheAudioErrorDialog) {
    {
        // The block ends this PortAudio session before the application opens its own. The test is
        // skipped where an input device exists, since start could then succeed.
        audio::PortAudioSession pa;
        if (pa.ok() && audio::default_input_device()) GTEST_SKIP() << "this machine has an input device";
    }
    RealRig r([](Config& c) { c.targets = Json::array(); });
    r.app->_start();
    ASSERT_TRUE(r.wait_for([&] { return !r.dialogs.empty(); }, 10000));
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(r.dialogs[0].title, QString::fromUtf8("Audio error"));
    EXPECT_FALSE(r.dialogs[0].text.isEmpty());
    std::printf("engine error text: %s\n", r.dialogs[0].text.toUtf8().constData());
    // A second start after the failure fails the same way, cleanly.
    r.dialogs.clear();
    // The list is empty again, so the wait below can only end on a new dialog.
    r.app->_start();
    ASSERT_TRUE(r.wait_for([&] { return !r.dialogs.empty(); }, 10000));
    EXPECT_EQ(r.app->sessions_started(), 2u);
}

TEST(RealSession, AutostartWithAMissingDeviceStopsWithTheDialog) {
    RealRig r([](Config& c) {
        c.autostart = true;
        c.audio_device_index = 9999;
        c.targets = Json::array();
    });
    // Autostart is delayed, and no events have been processed yet, so the session has not begun
    // right after construction.
    EXPECT_FALSE(r.app->running());
    ASSERT_TRUE(r.wait_for([&] { return !r.dialogs.empty(); }, 10000));
    EXPECT_FALSE(r.app->running());
    EXPECT_EQ(r.dialogs[0].title, QString::fromUtf8("Audio error"));
}

// Uses the same clock for arrivals and for the busy loop's end, so the two can be compared
// directly.
double steady_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// An OSC receiver on 127.0.0.1 that decodes with liblo and keeps the messages in order.
class OscReceiver {
public:
    OscReceiver() {
        // A null port lets liblo pick a free one, which port() reports, so tests running side by
        // side do not collide.
        server_ = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
        // Null for path and types matches every message. The method is added before the thread
        // starts, so no early message is missed.
        lo_server_thread_add_method(server_, nullptr, nullptr, &OscReceiver::handler, this);
        lo_server_thread_start(server_);
    }
    // Stops the receiving thread before the mutex and lists are destroyed, as the handler uses
    // them.
    ~OscReceiver() { lo_server_thread_free(server_); }
    int port() const { return lo_server_thread_get_port(server_); }
    // Returns a copy of everything received so far, also when the time runs out, and leaves it in
    // place. The comparison in the test then shows what was missing or extra.
    std::vector<std::string> wait(std::size_t n, int ms) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
        return got_;
    }
    // Empties both lists under one lock, so that a text and its arrival time keep the same index.
    std::vector<std::string> take() {
        std::lock_guard l(mu_);
        auto out = std::move(got_);
        got_.clear();
        at_.clear();
        return out;
    }
    // Arrival instants (steady clock, s) of the messages with this text so far.
    std::vector<double> arrivals(const std::string& msg) {
        std::lock_guard l(mu_);
        std::vector<double> out;
        for (std::size_t i = 0; i < got_.size(); ++i)
            if (got_[i] == msg) out.push_back(at_[i]);
        return out;
    }

private:
    // Runs on liblo's thread, hence the lock. It builds one text per message, such as "/beat/bar
    // 2" from an int or "/bpm 120.000000" from a float; arguments of other types are left out.
    static int handler(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* self) {
        auto* r = static_cast<OscReceiver*>(self);
        std::string m = path;
        for (int i = 0; i < argc; ++i) {
            if (types[i] == 'i') m += " " + std::to_string(argv[i]->i);
            if (types[i] == 'f') m += " " + std::to_string(argv[i]->f);
        }
        std::lock_guard l(r->mu_);
        r->got_.push_back(m);
        r->at_.push_back(steady_s());
        r->cv_.notify_all();
        // Zero tells liblo that the message has been handled.
        return 0;
    }
    lo_server_thread server_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
    std::vector<double> at_;
};

TEST(RealSession, ResyncReachesATargetAsBeatThenBarOneThenResync) {
    OscReceiver rx;
    // Fake time drives the metronome; the engine is a stand-in, the sender is the real one.
    TempDir dir;
    const std::filesystem::path file = dir.path() / "ritmora.json";
    Config c;
    // Points the first default target at the receiver's port.
    c.targets[0]["port"] = rx.port();
    ASSERT_TRUE(save_config(c, file));
    FakeTime time;
    FakeBackends fakes;
    AppDeps d;
    d.config_file = file;
    d.clock = &time;
    d.timers = &time;
    d.backends.make_engine = fakes.make().make_engine;  // the sender stays the real OscSender
    d.show_dialog = [](DialogKind, const QString&, const QString&) {};
    d.quit = [] {};
    AppRoot root(std::move(d));
    RitmoraApp& app = root.app();
    app._start();
    const EngineCallbacks& cb = fakes.engines.last_callbacks;
    cb.on_debug_acf(0.9, "");
    cb.on_bpm(120.0);
    time.advance(0.02);
    ASSERT_EQ(rx.wait(1, 2000), (std::vector<std::string>{"/bpm 120.000000"}));
    rx.take();
    cb.on_beat_phase(time.now() + 0.3);
    // This step lets the poll tick take the prediction. The beats are then due 0.3 and 0.8 s after
    // it was made, both before the clock reaches 0.82 s.
    time.advance(0.02);
    time.advance(0.3 + 0.5);  // beats 1 and 2
    // Two beats with two messages each, "/beat" and "/beat/bar", make four.
    ASSERT_EQ(rx.wait(4, 2000).size(), 4u);
    rx.take();
    app._resync();
    EXPECT_EQ(rx.wait(3, 2000), (std::vector<std::string>{"/beat 1", "/beat/bar 1", "/resync 1"}));
    rx.take();
    time.advance(0.5);
    EXPECT_EQ(rx.wait(2, 2000), (std::vector<std::string>{"/beat 1", "/beat/bar 2"}));
    app._stop();
}

TEST(RealSession, ABeatGoesOutAtItsInstantWhileTheUiThreadIsBusy) {
    OscReceiver rx;
    TempDir dir;
    const std::filesystem::path file = dir.path() / "ritmora.json";
    Config c;
    c.targets[0]["port"] = rx.port();
    ASSERT_TRUE(save_config(c, file));
    FakeBackends fakes;
    AppDeps d;  // real clock and Qt timers, a stand-in engine, the real sender
    d.config_file = file;
    d.backends.make_engine = fakes.make().make_engine;
    d.show_dialog = [](DialogKind, const QString&, const QString&) {};
    d.quit = [] {};
    AppRoot root(std::move(d));
    RitmoraApp& app = root.app();
    auto pump = [](const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    };
    app._start();
    const EngineCallbacks& cb = fakes.engines.last_callbacks;
    cb.on_debug_acf(0.9, "");
    cb.on_bpm(120.0);
    // 120 BPM gives 500 ms. The reading only takes effect once the event loop has run, so the test
    // waits for the period before it sends a prediction.
    ASSERT_TRUE(pump([&] { return app.metro_period_ms() == 500; }, 5000));
    // The prediction is an instant on the application's own clock, not on the steady clock used
    // for the arrivals.
    cb.on_beat_phase(SystemClock().now() + 0.2);
    ASSERT_TRUE(pump([&] { return !rx.arrivals("/beat 1").empty(); }, 5000));
    const double first = rx.arrivals("/beat 1").front();
    // The next beat was handed over with the first one's tick. The UI thread now stays busy
    // past that beat's instant: the beat still arrives on time, while the UI thread is held.
    pump([] { return false; }, 100);
    // The hold ends about 900 ms after the first beat. The second beat at 500 ms falls well inside
    // it, and the third at 1000 ms stays outside.
    const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    // The loop is empty on purpose: processing events here would let the UI thread send the beat
    // after all.
    while (std::chrono::steady_clock::now() < busy_until) {
    }
    const double released = steady_s();
    const auto beats = rx.arrivals("/beat 1");
    ASSERT_GE(beats.size(), 2u) << "the second beat waited for the UI thread";
    // The beat is due about 400 ms before the release. Requiring 200 ms rules out a beat sent only
    // when the thread was free, and still allows for a slow machine.
    EXPECT_LT(beats[1], released - 0.2);
    EXPECT_NEAR(beats[1] - first, 0.5, 0.1);
    // Each bar message arrives once, so handing a beat over early does not send it a second time.
    EXPECT_EQ(rx.arrivals("/beat/bar 1").size(), 1u);
    EXPECT_EQ(rx.arrivals("/beat/bar 2").size(), 1u);
    app._stop();
}

}  // namespace
}  // namespace ritmora::test
