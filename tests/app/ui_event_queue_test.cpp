// The UI event queue under concurrent producers, and past its preallocated pool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/ui_event_queue.h"

namespace ritmora::test {
namespace {

// One thread posts and then pops, so the events must come out in posting order. The same UiEvent
// is reused for each pop, so a field left over from an earlier event would show up here.
TEST(UiEventQueue, PayloadsComeOutAsPosted) {
    UiEventQueue q;
    q.post_bpm(3, 128.5);
    // A missing tempo is an event of its own: it is queued like the others but arrives with
    // has_value false.
    q.post_bpm(3, std::nullopt);
    q.post_onset(4, 12.5);
    q.post_beat_phase(4, 13.25);
    q.post_target_send("Desk");
    q.post_tcp_status("Show PC", false);
    q.post_error(std::string(300, 'x'));  // longer than the reserved text
    UiEvent e;
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.kind, UiEventKind::bpm);
    EXPECT_TRUE(e.has_value);
    EXPECT_EQ(e.value, 128.5);
    EXPECT_EQ(e.session, 3u);
    ASSERT_TRUE(q.pop(e));
    EXPECT_FALSE(e.has_value);
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.kind, UiEventKind::onset);
    EXPECT_EQ(e.value, 12.5);
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.kind, UiEventKind::beat_phase);
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.kind, UiEventKind::target_send);
    EXPECT_EQ(e.text, "Desk");
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.kind, UiEventKind::tcp_status);
    EXPECT_EQ(e.text, "Show PC");
    EXPECT_FALSE(e.connected);
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.kind, UiEventKind::error);
    EXPECT_EQ(e.text, std::string(300, 'x'));
    EXPECT_FALSE(q.pop(e));
}

// Posts three times the pool size, call it N. The first N onsets take the slots, the other 2N are
// dropped and counted, and the error still gets in through one heap allocation. It comes out last,
// after the N kept onsets.
TEST(UiEventQueue, AUsedUpPoolDropsAndCountsWithoutReorderingAndStillTakesAnError) {
    UiEventQueue q;
    const int n = static_cast<int>(UiEventQueue::POOL_SIZE) * 3;
    for (int i = 0; i < n; ++i) q.post_onset(1, i);
    q.post_error("Audio stream lost");
    EXPECT_EQ(q.dropped(), static_cast<std::size_t>(n) - UiEventQueue::POOL_SIZE);
    EXPECT_EQ(q.heap_fallbacks(), 1u);
    UiEvent e;
    for (int i = 0; i < static_cast<int>(UiEventQueue::POOL_SIZE); ++i) {
        ASSERT_TRUE(q.pop(e));
        ASSERT_EQ(e.value, i) << "the oldest entries are kept, in order";
    }
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.kind, UiEventKind::error);
    EXPECT_EQ(e.text, "Audio stream lost");
    EXPECT_FALSE(q.pop(e));
    // The pool is whole again: the next round loses nothing.
    const std::size_t before = q.dropped();
    // Popping has given the slots back, so these events fit without raising the drop count.
    for (int i = 0; i < 100; ++i) q.post_target_send("label");
    EXPECT_EQ(q.dropped(), before);
}

TEST(UiEventQueue, ManyProducersOneConsumerKeepEachProducersOrder) {
    UiEventQueue q;
    constexpr int producers = 4, per = 50000;
    // Rounds up, because i = 0 also sends a label: for 50000 onsets that is 16667 labels.
    constexpr int sends_per = (per + 2) / 3;
    std::atomic<int> ready{0}, finished{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            ready.fetch_add(1);
            // Spins until all the producers are up, so their posts really overlap.
            while (ready.load() < producers) {
            }
            for (int i = 0; i < per; ++i) {
                if (i % 3 == 0) q.post_target_send("p" + std::to_string(p));
                // The session number carries the producer, p + 1, and the value carries its
                // sequence number.
                q.post_onset(static_cast<std::uint64_t>(p + 1), i);
            }
            finished.fetch_add(1);
        });
    // Starts at -1 so that a first value of 0 passes the strict comparison.
    std::vector<int> last(producers, -1);
    std::size_t got = 0;
    UiEvent e;
    for (;;) {
        // Read before the pop, on purpose. An empty queue ends the loop only if the producers had
        // finished beforehand; read afterwards, a last post could slip in between and miss the
        // order check.
        const bool all_done = finished.load() == producers;
        if (!q.pop(e)) {
            if (all_done) break;
            std::this_thread::yield();
            continue;
        }
        ++got;
        if (e.kind != UiEventKind::onset) continue;
        int p = static_cast<int>(e.session) - 1;
        // Greater, not exactly one more, since dropped entries leave gaps.
        ASSERT_GT(static_cast<int>(e.value), last[p]);  // what arrives keeps each producer's order
        last[p] = static_cast<int>(e.value);
    }
    for (auto& t : threads) t.join();
    while (q.pop(e)) ++got;
    // A producer faster than the consumer may use up the pool: those entries are counted.
    EXPECT_EQ(got + q.dropped(), static_cast<std::size_t>(producers) * (per + sends_per));
    EXPECT_EQ(q.heap_fallbacks(), 0u);
}

}  // namespace
}  // namespace ritmora::test
