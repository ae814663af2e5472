// The engine end to end: audio blocks in, callbacks out, on simulated wall-clock time.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/bpm_engine.h"
#include "engine/dsp.h"
#include "fixtures.h"

using namespace ritmora;
using ritmora::test::click_train;
using ritmora::test::Recorded;
using ritmora::test::Recorder;
using ritmora::test::SimFeed;

namespace {

// One block is 256 / 44100 s, about 5.8 ms, or some 172 blocks a second; the block numbers
// expected below follow from this.
constexpr int RATE = 44100;
constexpr int HOP = 256;

// The engine with its stages as first designed (the mends are tested in mends_test.cpp).
EngineParams params(int hop = HOP) {
    // Only the sizes and the mends are set here; every other parameter keeps its default, and the
    // sample rate is given to the feed.
    EngineParams p;
    p.buffer_size = 2 * hop;
    p.hop_size = hop;
    p.mends = EngineMends::none();
    return p;
}

// Each tempo gets a new engine and clock, so no reading carries over from the one before. The 20 s
// make about 3445 blocks, well past the first report at block 2100.
TEST(Engine, ClickTrainsInsideTheOctaveGatesByTheSecondReport) {
    for (double bpm : {90.5, 97.3, 104.0, 112.5, 120.0, 128.75, 137.2, 146.0, 154.5}) {
        SCOPED_TRACE(bpm);
        Recorder rec;
        SimFeed feed(RATE, HOP);
        BPMEngine e(params(), rec.callbacks(), feed.clock());
        feed.feed(e, click_train(bpm, 20.0, RATE), 1, &rec);
        const std::vector<double> b = rec.bpms();
        // Ends the test when there is no report, since b.size() - 1 below would wrap round on an
        // empty list.
        ASSERT_GE(b.size(), 1u);
        // The second report, or the first when the reading never moved by a step, and all later.
        for (std::size_t i = std::min<std::size_t>(1, b.size() - 1); i < b.size(); ++i)
            EXPECT_NEAR(b[i], bpm, 0.5) << "report " << i;
    }
}

// Block 2100 is reached after about 12.2 s, so the clip of 13 s ends shortly after it. Confidence
// comes only from updates, which fall on multiples of 60 blocks, about 0.35 s apart.
TEST(Engine, FirstReportNotBeforeFrame2100) {
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    feed.feed(e, click_train(120.0, 13.0, RATE), 1, &rec);
    const std::vector<Recorded> b = rec.of("bpm");
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.front().block, 2100);
    for (const Recorded& r : rec.of("conf")) EXPECT_EQ(r.block % 60, 0);
}

TEST(Engine, CallbackOrderWithinABlock) {
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    feed.feed(e, click_train(120.0, 14.0, RATE), 1, &rec);
    // The one order allowed within a block; a block may leave out kinds, but those it has must
    // keep to this sequence.
    const std::vector<std::string> order = {"level", "odf",  "beat", "conf",  "curve",
                                            "acf",   "stab", "bpm",  "phase", "change"};
    auto rank = [&](const std::string& k) { return std::find(order.begin(), order.end(), k) - order.begin(); };
    long block = -1;
    long last_rank = -1;
    int levels = 0, odfs = 0;
    for (const Recorded& r : rec.events) {
        // A new block number starts the ranking again, and its first event has to be the level.
        if (r.block != block) {
            block = r.block;
            last_rank = -1;
            EXPECT_EQ(r.kind, "level") << "block " << block;
        }
        // Strictly greater, so a kind that came twice in one block fails as well as one out of
        // order.
        EXPECT_GT(rank(r.kind), last_rank) << r.kind << " in block " << block;
        last_rank = rank(r.kind);
        levels += r.kind == "level";
        odfs += r.kind == "odf";
    }
    // Together with the ranking above, which allows at most one of a kind per block, equal totals
    // mean exactly one level and one onset value for each block.
    EXPECT_EQ(levels, rec.block);
    EXPECT_EQ(odfs, rec.block);
    EXPECT_FALSE(rec.of("beat").empty());
}

TEST(Engine, OnsetsOfAClickTrainAreOneBeatApart) {
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    feed.feed(e, click_train(120.0, 10.0, RATE), 1, &rec);
    const std::vector<Recorded> beats = rec.of("beat");
    ASSERT_GE(beats.size(), 15u);
    // The first gap is left out. Half a second is 86.13 blocks, so an onset can only be placed to
    // the nearest block and gaps vary by one; 12 ms allows about two blocks.
    for (std::size_t i = 2; i < beats.size(); ++i) {
        const double gap = static_cast<double>(beats[i].block - beats[i - 1].block) * double(HOP) / RATE;
        EXPECT_NEAR(gap, 0.5, 0.012) << i;
    }
}

TEST(Engine, LevelsPerChannelAndMonoMix) {
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    // Left 0.5 constant, right silent: levels 0.5 and 0; mono mean 0.25.
    std::vector<float> stereo(2 * HOP);
    // Samples are interleaved, so even indices are the left channel; HOP frames are exactly one
    // block and give one level report.
    for (int i = 0; i < HOP; ++i) stereo[2 * i] = 0.5f;
    feed.feed(e, stereo, 2, &rec);
    const std::vector<Recorded> lv = rec.of("level");
    ASSERT_EQ(lv.size(), 1u);
    ASSERT_EQ(lv[0].list.size(), 2u);
    EXPECT_FLOAT_EQ(static_cast<float>(lv[0].list[0]), 0.5f);  // the recorder widened the engine's float
    EXPECT_EQ(lv[0].list[1], 0.0f);
    // A single channel gives one level.
    Recorder mono;
    // A second engine, as the channel count differs; it shares the feed, and so the clock, with
    // the first.
    BPMEngine m(params(), mono.callbacks(), feed.clock());
    feed.feed(m, std::vector<float>(HOP, 0.25f), 1, &mono);
    ASSERT_EQ(mono.of("level").size(), 1u);
    EXPECT_EQ(mono.of("level")[0].list, std::vector<double>{0.25});
}

// Runs one engine over audio and returns its reports.
std::vector<Recorded> run(const std::vector<float>& x, int channels, bool optional_callbacks = true, int hop = HOP) {
    // Levels are dropped because their list has one entry per channel, so stereo and mono runs
    // could not be compared with them; onset values are not kept either.
    Recorder rec;
    rec.keep_odf = false;
    SimFeed feed(RATE, hop);
    BPMEngine e(params(hop), rec.callbacks(optional_callbacks), feed.clock());
    feed.feed(e, x, channels, &rec);
    std::vector<Recorded> out;
    for (const Recorded& r : rec.events)
        if (r.kind != "level") out.push_back(r);
    return out;
}

TEST(Engine, MonoMixOfIdenticalChannelsEqualsTheChannel) {
    const std::vector<float> x = click_train(131.0, 14.0, RATE);
    std::vector<float> stereo(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];
    EXPECT_EQ(run(stereo, 2), run(x, 1));
    // Opposite channels cancel: nothing but silence.
    for (std::size_t i = 0; i < x.size(); ++i) stereo[2 * i + 1] = -x[i];
    // The left channel still holds x from the loop before, so every frame averages to zero.
    for (const Recorded& r : run(stereo, 2)) EXPECT_NE(r.kind, "beat");
}

TEST(Engine, AbsentOptionalCallbacksChangeNothing) {
    const std::vector<float> x = click_train(117.0, 16.0, RATE);
    std::vector<Recorded> with, without;
    for (const Recorded& r : run(x, 1, true))
        if (r.kind == "bpm" || r.kind == "beat") with.push_back(r);
    // Not filtered like the other list: without the optional callbacks, nothing but tempo and
    // beats may be left in it.
    without = run(x, 1, false);
    // Two empty lists would also be equal, so the run has to have reported something.
    EXPECT_FALSE(with.empty());
    EXPECT_EQ(with, without);
}

TEST(Engine, DigitalSilence) {
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    feed.feed(e, std::vector<float>(static_cast<std::size_t>(RATE * 20), 0.0f), 1, &rec);
    const std::vector<Recorded> odf = rec.of("odf");
    for (std::size_t i = 0; i < odf.size(); ++i) {
        EXPECT_EQ(odf[i].a, 0.0);
        // In these records a is the onset value and b its threshold. The threshold is 0 for the
        // first 42 blocks and then rests on a tiny floor, which keeps a value of 0 below it.
        EXPECT_EQ(odf[i].b, i < 42 ? 0.0 : 1e-10) << i;
        EXPECT_FALSE(odf[i].flag);
    }
    EXPECT_TRUE(rec.of("beat").empty());
    EXPECT_TRUE(rec.of("conf").empty());
    // Silent updates: no tempo ever; after 15 of them every update reports none.
    const std::vector<Recorded> b = rec.of("bpm");
    ASSERT_FALSE(b.empty());
    // The first update is at block 2100, so the fifteenth is 14 * 60 blocks later, at 2940, about
    // 17 s in; the clip of 20 s leaves room for several more.
    EXPECT_EQ(b.front().block, 2100 + 14 * 60);
    for (const Recorded& r : b) EXPECT_FALSE(r.value);
}

TEST(Engine, QuietTransientsDoNotFire) {
    // Clicks whose blocks stay below an RMS of 0.002 after mixing.
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    feed.feed(e, click_train(120.0, 6.0, RATE, 0.05, 0.004f), 1, &rec);
    EXPECT_TRUE(rec.of("beat").empty());
    // Shows that the level, and not a lack of flux, held the beats back. Blocks with a threshold
    // of 0 are left out, since in the opening ones any flux at all would pass.
    bool above = false;
    for (const Recorded& r : rec.of("odf")) above = above || (r.a > r.b && r.b > 0.0);
    EXPECT_TRUE(above);  // the flux did pass the threshold
}

TEST(Engine, NonFiniteSamplesDoNotPoisonTheAnalysis) {
    std::vector<float> x = click_train(125.0, 16.0, RATE);
    // The run of 300 covers parts of two blocks, 172 and 173, and the infinity falls in block 195.
    // The high-pass feeds its output back, so a single NaN let into it would stay in every later
    // sample; the tempo at the end shows that none did.
    for (std::size_t i = 44100; i < 44100 + 300; ++i) x[i] = std::nanf("");
    x[50000] = INFINITY;
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    feed.feed(e, x, 1, &rec);
    const std::vector<double> b = rec.bpms();
    ASSERT_FALSE(b.empty());
    EXPECT_NEAR(b.back(), 125.0, 0.5);
    for (const Recorded& r : rec.of("level")) EXPECT_TRUE(std::isfinite(r.list[0]));
}

// A sample that is not clean counts as its cleaned value (0 when not finite, clipped at 1e6 when
// huge) and changes nothing else: every callback is the same, bit for bit, as with the cleaned
// samples, whatever the channel count and wherever in its block the sample falls.
TEST(Engine, UncleanSamplesCountAsTheirCleanedValues) {
    // One sample is replaced per case. Frames count from the start of the clip, and the channel
    // picks the sample within the frame.
    struct Case {
        int channels;
        std::size_t frame;  // in block 200: its first, a middle and its last frame
        int channel;
        float value, cleaned;
    };
    const float nan = std::nanf("");
    const std::size_t block = 200 * HOP;
    const Case cases[] = {
        {1, block, 0, nan, 0.0f},           {1, block + HOP - 1, 0, INFINITY, 0.0f},
        {2, block, 1, -INFINITY, 0.0f},     {2, block + 100, 0, 3.2e19f, 1.0e6f},
        {2, block + HOP - 1, 1, nan, 0.0f}, {3, block + 100, 2, -3.2e19f, -1.0e6f},
        {3, block + HOP - 1, 0, nan, 0.0f},
    };
    const std::vector<float> mono = click_train(125.0, 6.0, RATE);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, frame " << c.frame << ", " << c.value);
        const auto nch = static_cast<std::size_t>(c.channels);
        std::vector<float> x(mono.size() * nch);
        // Channels are scaled by 1, 0.75 and 0.5, so they differ and a value cleaned in the wrong
        // channel would change the levels or the mix.
        for (std::size_t i = 0; i < mono.size(); ++i)
            for (std::size_t ch = 0; ch < nch; ++ch)
                x[i * nch + ch] = mono[i] * (1.0f - 0.25f * static_cast<float>(ch));
        // Unlike the run above, this one returns all events, levels and onset values included. The
        // replaced sample is at frame * channels + channel: for frame 51300 of two channels,
        // channel 0, that is index 102600.
        auto run = [&](float v) {
            std::vector<float> in = x;
            in[c.frame * nch + static_cast<std::size_t>(c.channel)] = v;
            Recorder rec;
            SimFeed feed(RATE, HOP);
            BPMEngine e(params(), rec.callbacks(), feed.clock());
            feed.feed(e, in, c.channels, &rec);
            return rec.events;
        };
        const std::vector<Recorded> unclean = run(c.value);
        ASSERT_FALSE(unclean.empty());
        // The second run gets the cleaned value as plain input, so it goes through the same engine
        // code and any difference comes from the cleaning.
        EXPECT_EQ(unclean, run(c.cleaned));
    }
}

// Found by fuzzing: finite samples far beyond full scale (a broken driver's garbage) made the
// spectra overflow, and the onset function went infinite.
TEST(Engine, AbsurdlyLargeSamplesKeepEveryReportFinite) {
    std::vector<float> x = click_train(125.0, 16.0, RATE);
    // The square of 3.2e19 is about 1e39, past the largest float of about 3.4e38, so a power taken
    // in single precision would be infinite. The alternating sign puts the energy at the top of
    // the spectrum, where the high-pass lets it through.
    for (std::size_t i = 44100; i < 44100 + 300; ++i) x[i] = (i % 2 ? 1.0f : -1.0f) * 3.2e19f;
    x[60000] = std::numeric_limits<float>::max();
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    feed.feed(e, x, 1, &rec);
    for (const Recorded& r : rec.of("odf")) ASSERT_TRUE(std::isfinite(r.a) && std::isfinite(r.b)) << r.block;
    for (const Recorded& r : rec.of("level")) ASSERT_TRUE(std::isfinite(r.list[0])) << r.block;
    const std::vector<double> b = rec.bpms();
    ASSERT_FALSE(b.empty());
    // Finite reports are not enough: the tempo has to be right again once the bad samples have
    // passed.
    EXPECT_NEAR(b.back(), 125.0, 0.5);
}

// A push of 4096 into 2048 places keeps its second half, 2048 to 4095. Three more drop 2048 to
// 2050, so the oldest is 2051 and 4095 moves to index 2044, just before the new three.
TEST(Engine, LargeBlocksReplaceTheWholeWindow) {
    engine::SlidingWindow<2048> w;
    std::vector<float> big(4096);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
    w.push(big.data(), big.size());
    EXPECT_EQ(w.data()[0], 2048.0f);
    EXPECT_EQ(w.data()[2047], 4095.0f);
    const float small[3] = {-1, -2, -3};
    w.push(small, 3);
    EXPECT_EQ(w.data()[0], 2051.0f);
    EXPECT_EQ(w.data()[2044], 4095.0f);
    EXPECT_EQ(w.data()[2047], -3.0f);
    // The engine takes blocks of any size; 4096 frames at once analyse as one frame.
    Recorder rec;
    SimFeed feed(RATE, 4096);
    // The engine is set up for hops of 256 and fed 4096 frames at a time, so the block it is given
    // decides, with one onset value for each.
    BPMEngine e(params(HOP), rec.callbacks(), feed.clock());
    feed.feed(e, click_train(120.0, 2.0, RATE), 1, &rec);
    EXPECT_EQ(rec.of("odf").size(), static_cast<std::size_t>(rec.block));
}

TEST(Engine, OperationsTakeEffectAtTheNextBlock) {
    Recorder rec;
    SimFeed feed(RATE, HOP);
    // The callback needs the engine, which is built from the callbacks, so it reaches it through a
    // pointer that is set afterwards.
    BPMEngine* self = nullptr;
    bool seen_in_block = false;
    EngineCallbacks cb = rec.callbacks();
    cb.on_level = [&](std::span<const float>) {
        // The level is the first callback of a block, so a change seen here was made before the
        // block was analysed. The prior is read only when the tap is active, which catches a flag
        // set ahead of its value.
        if (self && self->tap_prior_active()) seen_in_block = self->prior_bpm() == 100.0;
    };
    BPMEngine e(params(), cb, feed.clock());
    self = &e;
    e.inject_prior(100.0);
    EXPECT_FALSE(e.tap_prior_active());  // queued until a block is processed
    EXPECT_EQ(e.prior_bpm(), 120.0);
    feed.feed(e, std::vector<float>(HOP, 0.0f));
    EXPECT_TRUE(seen_in_block);  // both fields changed together, before the block
    EXPECT_TRUE(e.tap_prior_active());
    // Both wait for the same block: the tap is cleared and the preset's prior of 130 takes its
    // place.
    e.clear_tap_prior();
    e.apply_preset({.min_bpm = 70, .max_bpm = 180, .prior_bpm = 130, .mul2_gate = 150, .div2_gate = 85});
    feed.feed(e, std::vector<float>(HOP, 0.0f));
    EXPECT_FALSE(e.tap_prior_active());
    EXPECT_EQ(e.prior_bpm(), 130.0);
    EXPECT_EQ(e.mul2_gate(), 150.0);
    EXPECT_EQ(e.div2_gate(), 85.0);
    // Refused: a preset or tap outside the engine's domain changes nothing.
    e.apply_preset({.min_bpm = 0, .max_bpm = 180, .prior_bpm = 130, .mul2_gate = 150, .div2_gate = 85});
    e.apply_preset({.min_bpm = 70, .max_bpm = 180, .prior_bpm = -5, .mul2_gate = 150, .div2_gate = 85});
    e.inject_prior(std::nan(""));
    // Refused operations are also judged after a block, since a queued one would not show before
    // it.
    feed.feed(e, std::vector<float>(HOP, 0.0f));
    EXPECT_EQ(e.prior_bpm(), 130.0);
    EXPECT_FALSE(e.tap_prior_active());
}

TEST(Engine, GatesWrittenFromCallbacksAreKept) {
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine* self = nullptr;
    int reports = 0;
    EngineCallbacks cb = rec.callbacks();
    cb.on_bpm = [&](std::optional<double>) {
        ++reports;
        // The values change with each report, 71 and 171, then 72 and 172, so a write that was
        // lost or put back to an older value shows in the final check.
        self->set_div2_gate(70.0 + reports);
        self->set_mul2_gate(170.0 + reports);
    };
    BPMEngine e(params(), cb, feed.clock());
    self = &e;
    feed.feed(e, click_train(120.0, 14.0, RATE));
    ASSERT_GT(reports, 0);
    EXPECT_EQ(e.div2_gate(), 70.0 + reports);
    EXPECT_EQ(e.mul2_gate(), 170.0 + reports);
}

TEST(Engine, OperationsFromAnotherThreadWhileProcessing) {
    Recorder rec;
    SimFeed feed(RATE, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    std::atomic<bool> done{false};
    // The other thread queues operations and reads state while this one feeds audio. Taps of 100
    // to 139 and priors of 110 to 129 all lie within the preset's 60 to 200, so any mix of them
    // must leave the reports in that range.
    std::thread ui([&] {
        for (int i = 0; !done.load(); ++i) {
            switch (i % 3) {
                case 0: e.inject_prior(100.0 + i % 40); break;
                case 1: e.clear_tap_prior(); break;
                default:
                    e.apply_preset({.min_bpm = 60,
                                    .max_bpm = 200,
                                    .prior_bpm = static_cast<double>(110 + i % 20),
                                    .mul2_gate = 155,
                                    .div2_gate = 90});
                    break;
            }
            (void)e.prior_bpm();
            (void)e.tap_prior_active();
            (void)e.beat_grid_beats();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    feed.feed(e, click_train(120.0, 16.0, RATE), 1, &rec);
    done = true;
    // The thread works on e and done by reference, so it has to end before either goes out of
    // scope.
    ui.join();
    for (double b : rec.bpms()) {
        EXPECT_GE(b, 60.0);
        EXPECT_LE(b, 200.0);
    }
}

TEST(Engine, SameSamplesSameResultsWhateverTheBlockSource) {
    // Two engines on the same clock and samples give the same callbacks, bit for bit.
    const std::vector<float> x = click_train(133.3, 15.0, RATE);
    EXPECT_EQ(run(x, 1), run(x, 1));
    // At 48000 Hz as well (its own sizes).
    const std::vector<float> y = click_train(121.0, 15.0, 48000);
    Recorder rec;
    // 48000 is given to the feed alone, with the same parameters as before.
    SimFeed feed(48000, HOP);
    BPMEngine e(params(), rec.callbacks(), feed.clock());
    feed.feed(e, y, 1, &rec);
    ASSERT_FALSE(rec.bpms().empty());
    // About 12.1 s at 187.5 blocks a second, close to the 12.2 s that 2100 blocks take at 44100
    // Hz.
    EXPECT_EQ(rec.of("bpm").front().block, 2275);
    // The curve has one value per lag from 56 to 188, 133 in all; these enclose the beat lengths
    // at 200 and 60 BPM, 56.25 and 187.5 blocks.
    EXPECT_EQ(rec.of("curve").front().list.size(), 188u - 56u + 1u);
    EXPECT_NEAR(rec.bpms().back(), 121.0, 0.5);
}

}  // namespace
