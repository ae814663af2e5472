// The block path allocates nothing once the engine is set up: every operator new on the thread
// that processes blocks is counted while a block is processed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "audio/click_voice.h"
#include "engine/bpm_engine.h"
#include "fixtures.h"

namespace {
// Replaces the program's global allocation functions with malloc-based ones that add to a count
// while a flag is set, then holds audio code to a count of zero. The flag and the count are
// thread_local, so what another thread allocates in the meantime, such as the engine's worker,
// never shows up. Each test does its set-up first, raises the flag just around the calls under
// test, lowers it again and sums the counts of the blocks. The engine tests also require that
// callbacks came, since a run that did nothing would pass with zero.
thread_local bool counting = false;
thread_local long allocations = 0;

// Counts before trying, so a failed request counts too. malloc(0) may return null, which would
// look like a failure here; asking for one byte instead keeps the promise of operator new that
// even an empty request gets a valid pointer.
void* counted_alloc(std::size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// The nothrow forms can't go through counted_alloc: they report failure by returning null, and a
// bad_alloc thrown inside a noexcept function would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (counting) ++allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (counting) ++allocations;
    return std::malloc(n ? n : 1);
}
// Memory from the operators above comes from malloc, so the matching deletes must use free; the
// sized forms can ignore the size because free doesn't need it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ritmora;

// Every callback set; they count and allocate nothing themselves.
EngineCallbacks counting_callbacks(long* bpms, long* beats, long* curves) {
    EngineCallbacks cb;
    cb.on_beat = [beats] { ++*beats; };
    cb.on_bpm = [bpms](std::optional<double>) { ++*bpms; };
    cb.on_level = [](std::span<const float>) {};
    cb.on_debug_odf = [](double, double, bool) {};
    cb.on_debug_acf = [](double, const std::string&) {};
    cb.on_debug_acf_curve = [curves](std::span<const double>, std::span<const double>) { ++*curves; };
    cb.on_confidence = [](double) {};
    cb.on_beat_phase = [](double) {};
    cb.on_stabilized = [](double) {};
    cb.on_tempo_change = [] {};
    return cb;
}

EngineParams params(int hop) {
    EngineParams p;
    p.hop_size = hop;
    p.buffer_size = 2 * hop;
    return p;
}

TEST(RealTime, NoAllocationPerBlockOnceSetUp) {
    for (int hop : {64, 256, 1024}) {
        SCOPED_TRACE(hop);
        long bpms = 0, beats = 0, curves = 0;
        test::SimFeed feed(44100, hop);
        BPMEngine e(params(hop), counting_callbacks(&bpms, &beats, &curves), feed.clock());
        const std::vector<float> x = test::click_train(122.0, 16.0, 44100);
        std::vector<float> stereo(2 * x.size());
        for (std::size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];
        // The first block sets up; after it, nothing may allocate (commands included).
        feed.feed(e, std::vector<float>(2 * static_cast<std::size_t>(hop), 0.0f), 2);
        long during = 0;
        for (std::size_t off = 0; off + static_cast<std::size_t>(hop) <= x.size();
             off += static_cast<std::size_t>(hop)) {
            if (off == 44100 * 13) e.inject_prior(122.0);
            if (off == 44100 * 14) e.clear_tap_prior();
            if (off == 44100 * 15)
                e.apply_preset({.min_bpm = 60, .max_bpm = 200, .prior_bpm = 122, .mul2_gate = 155, .div2_gate = 90});
            feed.advance(hop);
            // The count starts at zero for each block, otherwise during would add the earlier
            // blocks' allocations again.
            allocations = 0;
            counting = true;
            e.process_block(stereo.data() + 2 * off, static_cast<unsigned long>(hop), 2, 44100.0);
            counting = false;
            during += allocations;
        }
        EXPECT_EQ(during, 0);
        EXPECT_GT(bpms, 0);
        EXPECT_GT(beats, 0);
        EXPECT_GT(curves, 0);
    }
}

TEST(RealTime, NoAllocationPerLiveBlockOnceSetUp) {
    // As the device path feeds them: the update goes to the worker, its callbacks come back on
    // this thread at a later block (settled now and then, as a real stream's pace would).
    for (int hop : {64, 1024}) {
        SCOPED_TRACE(hop);
        long bpms = 0, beats = 0, curves = 0;
        test::SimFeed feed(44100, hop);
        BPMEngine e(params(hop), counting_callbacks(&bpms, &beats, &curves), feed.clock());
        const std::vector<float> x = test::click_train(122.0, 16.0, 44100);
        feed.advance(hop);
        e.process_block_live(x.data(), static_cast<unsigned long>(hop), 1, 44100.0);  // sets up, starts the worker
        long during = 0, blocks = 0;
        for (std::size_t off = static_cast<std::size_t>(hop); off + static_cast<std::size_t>(hop) <= x.size();
             off += static_cast<std::size_t>(hop)) {
            if (off == 44100 * 13) e.inject_prior(122.0);
            if (off == 44100 * 15)
                e.apply_preset({.min_bpm = 60, .max_bpm = 200, .prior_bpm = 122, .mul2_gate = 155, .div2_gate = 90});
            feed.advance(hop);
            allocations = 0;
            counting = true;
            e.process_block_live(x.data() + off, static_cast<unsigned long>(hop), 1, 44100.0);
            // settle runs while the flag is up, so what it allocates on this thread is held to
            // zero as well. With hop 1024, eight blocks are about 186 ms of audio.
            if (++blocks % 8 == 0) e.settle(std::chrono::seconds(30));
            counting = false;
            during += allocations;
        }
        EXPECT_EQ(during, 0);
        EXPECT_GT(bpms, 0);
        EXPECT_GT(curves, 0);
        EXPECT_EQ(e.skipped_updates(), 0);
    }
}

// The click's output callback: blocks with and without a click, triggers in between.
TEST(RealTime, TheClickCallbackAllocatesNothing) {
    audio::ClickVoice v;
    v.prepare(48000);
    v.set_volume(0.7);
    std::vector<float> out(512 * 8);
    long during = 0;
    for (int i = 0; i < 400; ++i) {
        // A trigger comes every tenth round: High at 0, 40, 80 and so on, Low at the three
        // between. silence() follows at multiples of 37, so at 0 and 370 it comes right after a
        // trigger, before any rendering.
        if (i % 10 == 0) v.trigger(i % 40 == 0 ? audio::ClickVoice::Wave::High : audio::ClickVoice::Wave::Low);
        if (i % 37 == 0) v.silence();
        allocations = 0;
        counting = true;
        // The length runs from 64 frames (i % 8 is 0) to 64 + 7 * 64 = 512, which with 8 channels
        // just fills out.
        v.render(out.data(), 64 + static_cast<unsigned long>(i % 8) * 64, 8);
        counting = false;
        during += allocations;
    }
    EXPECT_EQ(during, 0);
    EXPECT_GT(v.triggers_taken(), 40u);
}

}  // namespace
