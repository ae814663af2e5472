// send_confidence is called on the audio thread: it must not allocate. This binary counts every
// operator new made by the thread under test while the counter is armed.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "osc/osc_sender.h"
#include "osc_peers.h"

namespace {
thread_local bool g_counting = false;
std::atomic<long> g_allocations{0};

void* counted_alloc(std::size_t n) {
    if (g_counting) g_allocations.fetch_add(1);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ritmora {
namespace {

TEST(OscAudioPath, ConfidenceAllocatesNothingOnLiveAndFailedTargets) {
    test::UdpPeer udp;
    test::TcpPeer tcp;
    Json live_udp = default_osc_target(), live_tcp = default_osc_target(), down_tcp = default_osc_target();
    live_udp["port"] = udp.port();
    live_tcp["port"] = tcp.port();
    live_tcp["protocol"] = "tcp";
    down_tcp["port"] = test::unused_port();
    down_tcp["protocol"] = "tcp";
    for (Json* t : {&live_udp, &live_tcp, &down_tcp}) (*t)["send_conf"] = true;
    OscSender s(
        Json::array({live_udp, live_tcp, down_tcp}), [](const std::string&) {}, [](const std::string&, bool) {});
    ASSERT_TRUE(s.drain());  // connected, and the down target reported

    g_counting = true;
    for (int k = 0; k < 100; ++k) s.send_confidence(k / 100.0);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(udp.receive_all().size(), 100u);
    EXPECT_EQ(tcp.wait_for(100).size(), 100u);
}

}  // namespace
}  // namespace ritmora
