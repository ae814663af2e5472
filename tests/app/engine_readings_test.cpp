// The guarded readings: whole copies, equal onset lengths, the sorted score curve.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "app/engine_readings.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

// Checks the store that carries an engine's measurements to its readers. Single-threaded cases pin
// down contents: onset histories, the score curve, the confidence with its label and the tempo
// history. Two more cases let a writer thread run against reads on the test's own thread and look
// for values from different writes inside one copy. In those, an atomic flag ends the writer's
// loop, and the thread is joined afterwards.
TEST(EngineReadings, OnsetHistoriesKeepTheNewest512OldestFirst) {
    EngineReadings r;
    // 600 appends into a history of 512 push out the first 88 entries (0 to 87), so the front is
    // 88 and index 507 holds 88 + 507 = 595, a multiple of 5 and therefore an onset. A tail of 128
    // starts at 600 - 128 = 472.
    for (int i = 0; i < 600; ++i) r.append_odf(i, 2.0 * i, i % 5 == 0);
    OdfSnapshot all = r.odf();
    ASSERT_EQ(all.flux.size(), 512u);
    EXPECT_EQ(all.flux.front(), 88.0);
    EXPECT_EQ(all.flux.back(), 599.0);
    EXPECT_EQ(all.thr.back(), 1198.0);
    EXPECT_EQ(all.ons[512 - 1 - 4], true);  // 595
    OdfSnapshot tail = r.odf(128);
    ASSERT_EQ(tail.flux.size(), 128u);
    EXPECT_EQ(tail.flux.front(), 472.0);
    r.clear();
    EXPECT_TRUE(r.odf().flux.empty());
}

TEST(EngineReadings, ReadersAlwaysSeeThreeOnsetListsOfEqualLength) {
    EngineReadings r;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            r.append_odf(i, i, i % 2);
            float lv[2] = {0.1f * static_cast<float>(i % 10), 0.2f};
            // The span covers one or two floats in turn, so the number of channels changes under
            // the reader.
            r.set_levels(std::span<const float>(lv, (i % 2) + 1));
            if (i % 1000 == 0) r.clear();
        }
    });
    // A sanitized build runs the writer's loop so much slower that fewer reads say as much.
    const int reads = test::sanitized_build() ? 500 : 20000;
    for (int k = 0; k < reads; ++k) {
        OdfSnapshot s = r.odf(k % 2 ? 128 : 512);
        ASSERT_EQ(s.flux.size(), s.thr.size());
        ASSERT_EQ(s.flux.size(), s.ons.size());
        // The writer appends consecutive integers and clear() does not reset i, so neighbours in a
        // copy differ by exactly 1 even just after a clear. A gap would mean the copy was taken
        // during a change.
        for (std::size_t i = 1; i < s.flux.size(); ++i) ASSERT_EQ(s.flux[i], s.flux[i - 1] + 1);
        auto lv = r.levels();
        ASSERT_LE(lv.size(), 2u);
    }
    // The flag has to be set before join(), since the writer's loop has no other way to end.
    stop = true;
    writer.join();
}

// Each write fills its group with one value; a copy that mixed two writes would show two.
TEST(EngineReadings, EveryGroupIsCopiedWholeWhileTheWriterGoesOnWithoutWaiting) {
    EngineReadings r;
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::thread writer([&] {
        std::vector<float> lv(8);
        std::vector<double> scores(300), bpms(300);
        for (int i = 1; !stop.load(); ++i) {
            std::fill(lv.begin(), lv.end(), static_cast<float>(i % 1000) / 1000.0f);
            r.set_levels(lv);
            // The label's length cycles through 0 to 6, so its storage keeps changing size while
            // the reader copies it.
            r.set_acf(i % 1000 / 1000.0, std::string(static_cast<std::size_t>(i % 7), 'x'));
            for (std::size_t k = 0; k < bpms.size(); ++k) {
                bpms[k] = 60.0 + static_cast<double>(k);
                scores[k] = i % 1000;
            }
            r.set_curve(scores, bpms);
            writes.fetch_add(1);
        }
    });
    double conf = 0.0;
    std::string fix;
    std::vector<double> cb, cs;
    double peak = 0.0;
    while (writes.load() == 0) std::this_thread::yield();
    // Reads at least 5000 times and goes on until the writer has finished 1000 rounds, so the two
    // really overlap; the cap of a million reads ends the loop if the writer gets too little time.
    for (long k = 0; k < 1'000'000 && (k < 5000 || writes.load() < 1000); ++k) {
        const auto lv = r.levels();
        for (float v : lv) ASSERT_EQ(v, lv.front());
        r.acf_into(conf, fix);
        ASSERT_EQ(fix, std::string(fix.size(), 'x'));
        r.curve_into(cb, cs, peak);
        ASSERT_EQ(cb.size(), cs.size());
        for (double v : cs) ASSERT_EQ(v, cs.front());
    }
    stop = true;
    writer.join();
}

TEST(EngineReadings, CurveIsSortedByTempoThenScoreWithTheFirstPeak) {
    EngineReadings r;
    const double scores[] = {0.2, 0.9, 0.1, 0.9, 0.5};
    const double bpms[] = {140.0, 120.0, 90.0, 60.0, 120.0};
    r.set_curve(scores, bpms);
    AcfCurve c = r.curve();
    // Two scores tie at 0.9. The peak is the first in input order (120 BPM), although 60 BPM comes
    // first once the curve is sorted.
    EXPECT_EQ(c.peak_bpm, 120.0);
    EXPECT_EQ(c.bpms, (std::vector<double>{60, 90, 120, 120, 140}));
    EXPECT_EQ(c.scores, (std::vector<double>{0.9, 0.1, 0.5, 0.9, 0.2}));
    r.set_curve({}, {});  // empty lists leave the curve
    EXPECT_EQ(r.curve().bpms.size(), 5u);
    // The pair with a NaN score is dropped together with its tempo, which leaves 110 BPM as the
    // whole curve and its peak.
    const double nan_scores[] = {NAN, 0.4};
    const double two[] = {100.0, 110.0};
    r.set_curve(nan_scores, two);
    EXPECT_EQ(r.curve().bpms, (std::vector<double>{110.0}));
    EXPECT_EQ(r.curve().peak_bpm, 110.0);
}

TEST(EngineReadings, ConfidenceAndLabelTravelTogether) {
    EngineReadings r;
    r.set_acf(0.75, "÷2");
    AcfReading a = r.acf();
    EXPECT_EQ(a.conf, 0.75);
    EXPECT_EQ(a.fix, "÷2");
    r.append_history(120.0);
    r.append_history(121.0);
    EXPECT_EQ(r.history(), (std::vector<double>{120.0, 121.0}));
    r.clear();
    EXPECT_EQ(r.acf().conf, 0.0);
    EXPECT_EQ(r.acf().fix, "");
    EXPECT_TRUE(r.history().empty());
}

}  // namespace
}  // namespace ritmora::test
