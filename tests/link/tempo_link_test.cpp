// The Link session against a second, independent Link peer in a private network.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "link/clock_pair.h"
#include "link/tempo_link.h"
#include "net_isolation.h"

#ifdef RITMORA_HAVE_LINK
#include <ableton/Link.hpp>

namespace ritmora {
namespace {

using namespace std::chrono_literals;

// The peer runs on Link's own clock, so the tests name instants in wall-clock seconds and
// peer_time() converts them.
double wall_now() { return wall_seconds(); }

// Tests the predicate before the deadline, so it runs at least once even with a limit of zero, and
// success returns without waiting out the limit.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Each test starts with one session and one peer that already see each other, at a bar of 4 beats.
class TempoLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!test::isolate_network(&why)) {
            // On CI a missing private network fails the test, so the suite can't pass there by
            // skipping; elsewhere it skips.
            if (std::getenv("CI")) FAIL() << why;
            GTEST_SKIP() << why;
        }
        link_ = make_tempo_link(4.0);
        peer_ = std::make_unique<ableton::Link>(90.0);
        link_->set_enabled(true);
        peer_->enable(true);
        // Discovery is mutual but not simultaneous, so both sides must report exactly one peer
        // before a test changes anything.
        ASSERT_TRUE(wait_for([&] { return link_->peers() == 1 && peer_->numPeers() == 1; }))
            << "the two peers never saw each other";
    }

    // The peer's view of an instant given in wall-clock seconds.
    std::chrono::microseconds peer_time(double at_s) const {
        return wall_to_micros(at_s, [this] { return peer_->clock().micros(); });
    }

    std::unique_ptr<TempoLink> link_;
    std::unique_ptr<ableton::Link> peer_;
};

TEST_F(TempoLinkTest, PeerFollowsTheTempoEvenAfterChangingItItself) {
    link_->set_tempo(128.4, wall_now());
    EXPECT_TRUE(wait_for([&] { return std::abs(peer_->captureAppSessionState().tempo() - 128.4) < 1e-3; }));

    auto s = peer_->captureAppSessionState();
    s.setTempo(100.0, peer_->clock().micros());
    peer_->commitAppSessionState(s);
    // The peer's tempo has to arrive here first; otherwise the next set_tempo could run before
    // there is a change to override.
    ASSERT_TRUE(wait_for([&] { return std::abs(link_->session_tempo() - 100.0) < 1e-3; }));
    link_->set_tempo(128.4, wall_now());  // the next report sets it back
    EXPECT_TRUE(wait_for([&] { return std::abs(peer_->captureAppSessionState().tempo() - 128.4) < 1e-3; }));
}

TEST_F(TempoLinkTest, BeatAlignmentGivesThePeerTheBarPosition) {
    link_->set_tempo(120.0, wall_now());
    // The last step goes from 4 to 2, a jump that counting on by one would not give.
    for (int bar_beat : {1, 2, 3, 4, 2}) {
        const double beat_s = wall_now() + 0.05;
        link_->align_beat(beat_s, bar_beat);
        const bool ok = wait_for([&] {
            const double phase = peer_->captureAppSessionState().phaseAtTime(peer_time(beat_s), 4.0);
            // For bar_beat 1 and a phase of 3.995, off is 3.995 and its distance round the bar is
            // 0.005, which passes.
            const double off = std::fmod(phase - (bar_beat - 1) + 4.0, 4.0);  // the bar wraps at 4
            return std::min(off, 4.0 - off) < 0.01;                           // 5 ms at 120 BPM
        });
        EXPECT_TRUE(ok) << "bar position " << bar_beat;
    }
}

TEST_F(TempoLinkTest, ForcedBarStartPutsThePeersBarOneThere) {
    link_->set_tempo(120.0, wall_now());
    // Puts bar position 3 at 50 ms, so the phase at at_s is about 1.94 and the forced start has to
    // move the bar by about two beats.
    link_->align_beat(wall_now() + 0.05, 3);
    const double at_s = wall_now() + 0.02;
    link_->force_bar_start(at_s);
    EXPECT_TRUE(wait_for([&] {
        const double phase = peer_->captureAppSessionState().phaseAtTime(peer_time(at_s), 4.0);
        return std::min(phase, 4.0 - phase) < 0.01;
    }));
}

TEST_F(TempoLinkTest, LeavingTheSessionDropsThePeerCount) {
    link_->set_enabled(false);
    EXPECT_EQ(link_->peers(), 0u);
    // The local count must be zero at once, while the peer gets up to 10 s to notice the
    // departure.
    EXPECT_TRUE(wait_for([&] { return peer_->numPeers() == 0; }, 10000ms));
}

}  // namespace
}  // namespace ritmora

#else

TEST(TempoLink, BuildWithoutLinkHasNoPeers) {
    // Asks for a quantum of 0; the check below expects 4 in its place.
    auto link = ritmora::make_tempo_link(0.0);
    link->set_enabled(true);
    link->set_tempo(120.0, 0.0);
    EXPECT_EQ(link->peers(), 0u);
    EXPECT_EQ(link->quantum(), 4.0);
    EXPECT_FALSE(ritmora::link_available());
}

#endif
