// Listening with Link on: what the session tells the Link session, and what the window shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>

#include "app_rig.h"

namespace ritmora::test {
namespace {

// Runs the app against a recording Link session and compares the calls it receives. LinkRig
// installs a factory for FakeLink, which writes each call as text into a LinkLog owned by the rig,
// so the log can be read after the app has dropped the session. Tests feed engine callbacks, poll,
// advance the simulated clock and then compare the log, clearing it between steps so that each
// comparison covers one action.
struct LinkLog {
    std::vector<std::string> calls;  // "tempo 120.00 @0.000", "beat 2 @0.500", "bar @1.000", "on", "off"
    double quantum = 0;
    std::size_t peers = 0;
};

class FakeLink final : public TempoLink {
public:
    // The quantum goes into the log at construction, so a test can see what the app asked for even
    // if quantum() is not called.
    FakeLink(LinkLog& log, const FakeTime& time, double quantum) : log_(log), time_(time) { log_.quantum = quantum; }
    void set_enabled(bool on) override {
        on_ = on;
        log_.calls.push_back(on ? "on" : "off");
    }
    bool enabled() const override { return on_; }
    void set_tempo(double bpm, double at_s) override { add("tempo " + BpmPolicy::format_bpm(bpm), at_s); }
    void align_beat(double beat_s, int bar_beat) override { add("beat " + std::to_string(bar_beat), beat_s); }
    void force_bar_start(double at_s) override { add("bar", at_s); }
    double session_tempo() const override { return 0; }
    std::size_t peers() const override { return log_.peers; }
    double quantum() const override { return log_.quantum; }

private:
    void add(const std::string& what, double at_s) {
        char buf[32];
        // Instants are written relative to the simulated now, not as absolute times: a beat handed
        // ahead by half a second reads "@0.500".
        std::snprintf(buf, sizeof buf, " @%.3f", at_s - time_.now());
        log_.calls.push_back(what + buf);
    }
    LinkLog& log_;
    const FakeTime& time_;
    bool on_ = false;
};

struct LinkRig : AppRig {
    LinkLog log;
    explicit LinkRig(const std::function<void(Config&)>& edit) : AppRig(edit, false) {
        // The factory is set before make() is called. It captures this, as the log and the clock
        // both belong to the rig.
        make_link = [this](double q) { return std::make_unique<FakeLink>(log, time, q); };
        make();
    }
    // Finds the label by how its text begins and returns null if there is none, so a test should
    // assert on the result before using it.
    QLabel* peers_label() {
        for (QLabel* l : window->ui()._dots_frame->findChildren<QLabel*>())
            if (l->text().startsWith("Link")) return l;
        return nullptr;
    }
};

TEST(LinkSession, ReportsBeatsAndResyncGoToTheSessionAtTheirInstant) {
    LinkRig r([](Config& c) { c.link_enabled = true; });
    r.app->_start();
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"on"}));
    EXPECT_EQ(r.log.quantum, 4.0);

    r.log.calls.clear();
    r.cb().on_bpm(120.0);
    r.poll();
    // At 120 BPM a beat lasts 0.5 s; this report puts one 0.1 s from now, which fixes where the
    // following ones fall.
    r.cb().on_beat_phase(r.time.now() + 0.1);
    r.poll();
    r.time.advance(2.3);  // four beats
    std::vector<std::string> beats;
    // Keeps the first four beat calls and cuts each to six characters, "beat N", because their
    // instants are not what is compared here.
    for (const auto& c : r.log.calls)
        if (c.rfind("beat", 0) == 0 && beats.size() < 4) beats.push_back(c.substr(0, 6));
    EXPECT_EQ(r.log.calls.front(), "tempo 120.00 @0.000");
    EXPECT_EQ(beats, (std::vector<std::string>{"beat 1", "beat 2", "beat 3", "beat 4"}));

    r.log.calls.clear();
    r.app->_resync();
    // Beat 1 now, the next one handed ahead at its planned instant, and the bar forced to start now.
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"beat 1 @0.000", "beat 2 @0.500", "bar @0.000"}));

    r.log.calls.clear();
    r.app->_bpm_mul2();            // the factor reaches the session like /bpm
    r.cb().on_debug_acf(0.9, "");  // confident enough for the jump
    r.cb().on_bpm(120.0);
    r.poll();
    // Searches the whole log, since beat calls may surround the tempo. The reported 120 is doubled
    // to 240.
    EXPECT_NE(std::find(r.log.calls.begin(), r.log.calls.end(), "tempo 240.00 @0.000"), r.log.calls.end());

    r.app->_stop();
    EXPECT_EQ(r.log.calls.back(), "off");
}

TEST(LinkSession, PeerCountShowsWhileListeningOnly) {
    LinkRig r([](Config& c) {
        c.link_enabled = true;
        c.link_quantum = 3.0;
    });
    EXPECT_FALSE(r.app->link_peers().has_value());
    r.app->_start();
    EXPECT_EQ(r.log.quantum, 3.0);
    r.log.peers = 2;
    // The peer count changed after the start, so the clock has to move 10 ms past one blink
    // interval before the label is read.
    r.time.advance(RitmoraApp::BLINK_MS / 1000.0 + 0.01);
    EXPECT_EQ(r.app->link_peers(), std::optional<std::size_t>(2));
    ASSERT_NE(r.peers_label(), nullptr);
    EXPECT_EQ(r.peers_label()->text(), QString::fromUtf8("Link · 2 peers"));
    EXPECT_FALSE(r.peers_label()->isHidden());
    // Saves a picture when the variable names a directory; unset or empty, the step is skipped and
    // the test still passes.
    if (const char* dir = std::getenv("RITMORA_SCREENSHOT_DIR"); dir && *dir) {
        r.window->show();
        r.app->refreeze_layout();
        QCoreApplication::processEvents();
        QDir().mkpath(QString::fromUtf8(dir));
        EXPECT_TRUE(r.window->grab().save(QDir(QString::fromUtf8(dir)).filePath("main-window-link.png")));
    }
    r.app->_stop();
    EXPECT_FALSE(r.app->link_peers().has_value());
    // The label is hidden rather than removed, and its text still begins with "Link", so the
    // lookup finds it.
    EXPECT_TRUE(r.peers_label()->isHidden());
}

TEST(LinkSession, OffByDefaultAndABadQuantumFallsBackToTheBar) {
    {
        LinkRig r({});
        r.app->_start();
        EXPECT_TRUE(r.log.calls.empty()) << "no Link session unless it is switched on";
    }
    // Zero and negative quanta cannot describe a bar, and both end up as 4.
    for (double q : {0.0, -2.0}) {
        LinkRig r([q](Config& c) {
            c.link_enabled = true;
            c.link_quantum = q;
        });
        r.app->_start();
        EXPECT_EQ(r.log.quantum, 4.0) << q;
    }
}

}  // namespace
}  // namespace ritmora::test
