// The tempo update on the engine's worker thread: blocks fed as the device path feeds them give
// the reports of blocks fed offline, whenever the worker's results come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "engine/bpm_engine.h"
#include "engine/dsp.h"
#include "engine/tempo.h"
#include "fixtures.h"

using namespace ritmora;
using ritmora::test::click_train;
using ritmora::test::Recorded;
using ritmora::test::Recorder;
using ritmora::test::SimFeed;

namespace {

constexpr int RATE = 44100;
constexpr auto SETTLE_LIMIT = std::chrono::seconds(30);

struct Case {
    int hop;
    bool mends;
};

EngineParams params(const Case& c) {
    EngineParams p;
    p.hop_size = c.hop;
    p.buffer_size = 2 * c.hop;
    if (!c.mends) p.mends = EngineMends::none();
    return p;
}

// Clicks, then silence long enough to empty the long ring and count as a long silence, then
// clicks at another tempo: every update path, the rings' reset included.
std::vector<float> clicks_silence_clicks() {
    std::vector<float> x = click_train(124.0, 14.0, RATE);
    x.resize(x.size() + static_cast<std::size_t>(17.0 * RATE), 0.0f);
    const std::vector<float> y = click_train(97.0, 16.0, RATE, 0.05, 0.8f, 5);
    x.insert(x.end(), y.begin(), y.end());
    return x;
}

// How a live run waits for the worker after every settle_every blocks.
enum class Wait { Settle, Updates };

// Feeds x block by block; a tap at 20 s and a preset at 40 s. settle_every: 0 feeds offline;
// otherwise live, settling (or waiting for the updates only) after every that many blocks.
Recorder run(const Case& c, const std::vector<float>& x, int settle_every, Wait wait = Wait::Settle) {
    Recorder rec;
    SimFeed feed(RATE, c.hop);
    BPMEngine e(params(c), rec.callbacks(), feed.clock());
    const std::size_t hop = static_cast<std::size_t>(c.hop);
    long blocks = 0;
    for (std::size_t off = 0; off + hop <= x.size(); off += hop) {
        if (off == 20 * static_cast<std::size_t>(RATE) / hop * hop) e.inject_prior(98.0);
        if (off == 40 * static_cast<std::size_t>(RATE) / hop * hop)
            e.apply_preset({.min_bpm = 70, .max_bpm = 180, .prior_bpm = 100, .mul2_gate = 150, .div2_gate = 85});
        feed.advance(static_cast<long long>(hop));
        ++rec.block;
        ++blocks;
        if (settle_every == 0) {
            e.process_block(x.data() + off, static_cast<unsigned long>(hop), 1, RATE);
        } else {
            e.process_block_live(x.data() + off, static_cast<unsigned long>(hop), 1, RATE);
            if (blocks % settle_every == 0) {
                EXPECT_TRUE(wait == Wait::Settle ? e.settle(SETTLE_LIMIT) : e.wait_for_updates(SETTLE_LIMIT));
            }
        }
    }
    if (settle_every > 0) {
        EXPECT_TRUE(e.settle(SETTLE_LIMIT));
    }
    EXPECT_EQ(e.skipped_updates(), 0);
    return rec;
}

bool from_update(const Recorded& r) {
    static const char* kinds[] = {"conf", "curve", "acf", "stab", "bpm", "phase", "change"};
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return r.kind == k; });
}

// The events of one side (the update's, or the block's), without the block they came in.
std::vector<Recorded> side(const Recorder& rec, bool update) {
    std::vector<Recorded> out;
    for (Recorded r : rec.events) {
        if (from_update(r) != update) continue;
        r.block = 0;
        out.push_back(r);
    }
    return out;
}

const Case CASES[] = {{64, true}, {256, true}, {256, false}, {1024, true}, {1024, false}};

TEST(Worker, LiveBlocksSettledEachBlockGiveTheOfflineReportsBitForBit) {
    const std::vector<float> x = clicks_silence_clicks();
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::Message() << "hop " << c.hop << (c.mends ? " mended" : " as first designed"));
        const Recorder offline = run(c, x, 0);
        const std::vector<Recorded> bpm = offline.of("bpm");
        const auto none = std::find_if(bpm.begin(), bpm.end(), [](const Recorded& r) { return !r.value; });
        ASSERT_NE(none, bpm.end());  // the silence ends the tempo ...
        ASSERT_TRUE(std::any_of(none, bpm.end(),
                                [](const Recorded& r) { return r.value.has_value(); }));  // ... and it comes back
        EXPECT_EQ(run(c, x, 1).events, offline.events);
    }
}

TEST(Worker, LateResultsComeInTheirOrderWithTheOfflineValues) {
    // The worker's results come back some blocks after their update frame; the rings' reset after
    // the long silence keeps the values written in between.
    const std::vector<float> x = clicks_silence_clicks();
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::Message() << "hop " << c.hop << (c.mends ? " mended" : " as first designed"));
        const Recorder offline = run(c, x, 0);
        for (int every : {3, 11}) {
            const Recorder live = run(c, x, every);
            EXPECT_EQ(side(live, true), side(offline, true)) << "settled every " << every << " blocks";
            EXPECT_EQ(side(live, false), side(offline, false)) << "settled every " << every << " blocks";
        }
    }
}

TEST(Worker, WaitingForTheUpdatesBringsTheirCallbacksByTheNextBlock) {
    // After each block the feeding thread waits for the updates handed over so far: each update's
    // callbacks come with the offline values at the end of the block that handed it over (when the
    // worker was quicker than the rest of that block) or of the next one, never later; the onsets'
    // and the blocks' own events are those of the offline run.
    const std::vector<float> x = clicks_silence_clicks();
    for (const Case& c : {Case{64, true}, Case{256, true}, Case{1024, false}}) {
        SCOPED_TRACE(testing::Message() << "hop " << c.hop << (c.mends ? " mended" : " as first designed"));
        const Recorder offline = run(c, x, 0);
        const Recorder live = run(c, x, 1, Wait::Updates);
        const std::vector<Recorded> want = side(offline, true), got = side(live, true);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want);
        std::vector<long> want_blocks, got_blocks;
        for (const Recorded& r : offline.events)
            if (from_update(r)) want_blocks.push_back(r.block);
        for (const Recorded& r : live.events)
            if (from_update(r)) got_blocks.push_back(r.block);
        ASSERT_EQ(got_blocks.size(), want_blocks.size());
        for (std::size_t i = 0; i < got_blocks.size(); ++i)
            ASSERT_TRUE(got_blocks[i] == want_blocks[i] || got_blocks[i] == want_blocks[i] + 1)
                << "event " << i << " of block " << want_blocks[i] << " came at block " << got_blocks[i];
        EXPECT_EQ(side(live, false), side(offline, false));
    }
}

TEST(Worker, TheUpdateRunsAsATrackerFedInLineRunsIt) {
    // The engine's reports against a tracker that holds the rings itself and empties them in
    // place: the frames' ODF values and onsets of the engine's own run, fed frame by frame.
    std::vector<float> x = clicks_silence_clicks();
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::Message() << "hop " << c.hop << (c.mends ? " mended" : " as first designed"));
        x.resize(x.size() / static_cast<std::size_t>(c.hop) * static_cast<std::size_t>(c.hop));  // whole blocks
        Recorder engine_rec;
        SimFeed feed(RATE, c.hop);
        EngineParams p = params(c);
        {
            BPMEngine e(p, engine_rec.callbacks(), feed.clock());
            feed.feed(e, x, 1, &engine_rec);
        }
        Recorder ref;
        const EngineCallbacks ref_cb = ref.callbacks();
        engine::EngineStatus status;
        long block = 0;
        auto now = [&] { return SimFeed::EPOCH + static_cast<double>(block) * c.hop / RATE; };
        engine::TempoTracker t(p, ref_cb, status, now);
        t.attach(std::make_unique<engine::TempoBuffers>(engine::derive_sizes(RATE, c.hop)));
        bool due = false;
        for (const Recorded& r : engine_rec.events) {
            if (r.kind == "odf") {
                if (due) t.update();  // the previous frame's
                block = r.block;
                due = t.push_odf(r.a);
            } else if (r.kind == "beat") {
                t.record_onset(now());
            }
        }
        if (due) t.update();
        EXPECT_EQ(side(engine_rec, true), side(ref, true));
    }
}

TEST(Worker, AThrowingUpdateCallbackLosesNoLaterUpdate) {
    // Each report throws; the exception leaves the block call, and every later update still comes.
    const std::vector<float> x = click_train(124.0, 40.0, RATE);
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "offline");
        const Case c{256, true};
        SimFeed feed(RATE, c.hop);
        int reports = 0, thrown = 0;
        EngineCallbacks cb;
        cb.on_bpm = [&](std::optional<double>) {
            ++reports;
            throw std::runtime_error("controller bug");
        };
        BPMEngine e(params(c), cb, feed.clock());
        const std::size_t hop = static_cast<std::size_t>(c.hop);
        for (std::size_t off = 0; off + hop <= x.size(); off += hop) {
            feed.advance(static_cast<long long>(hop));
            try {
                if (live) {
                    e.process_block_live(x.data() + off, static_cast<unsigned long>(hop), 1, RATE);
                    e.settle(SETTLE_LIMIT);
                } else {
                    e.process_block(x.data() + off, static_cast<unsigned long>(hop), 1, RATE);
                }
            } catch (const std::runtime_error&) {
                ++thrown;
            }
        }
        EXPECT_GT(reports, 5);
        EXPECT_EQ(thrown, reports);
        EXPECT_EQ(e.skipped_updates(), 0);
    }
}

TEST(Worker, ResultsReplayAfterTheBlockThatHandedTheUpdateOver) {
    // A live update's callbacks follow the whole block order: never before a later block's level.
    const Case c{256, true};
    const Recorder live = run(c, clicks_silence_clicks(), 5);
    long last_level_block = 0;
    for (const Recorded& r : live.events) {
        if (r.kind == "level") last_level_block = r.block;
        if (from_update(r)) {
            EXPECT_EQ(r.block, last_level_block);
        }
    }
}

}  // namespace
