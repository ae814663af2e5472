/*
 * Pins down the numbers the engine derives from its settings: frame counts per sample rate,
 * spectrum bins per sub-band and the range of lags searched for a tempo. Each test passes table
 * rows or single edge cases to one function and compares the results exactly, so a changed
 * rounding rule shows up here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "engine/onset.h"
#include "engine/tempo.h"

using namespace ritmora::engine;

namespace {

struct SizesRow {
    double rate;
    int buffer_size;
    double fr;
    std::size_t n, n_s, update_every, first_update;
};

// The rows fit 12, 4 and 0.35 times fr, each truncated. For 44100 Hz and buffer 512, fr is 44100 /
// 256 = 172.265625, which gives 2067, 689 and 60; the first multiple of 60 not below 2067 is 2100.
const SizesRow DERIVED_SIZES[] = {
    {44100, 128, 689.0625, 8268, 2756, 241, 8435}, {44100, 256, 344.53125, 4134, 1378, 120, 4200},
    {44100, 512, 172.265625, 2067, 689, 60, 2100}, {44100, 1024, 86.1328125, 1033, 344, 30, 1050},
    {44100, 2048, 43.06640625, 516, 172, 15, 525}, {48000, 512, 187.5, 2250, 750, 65, 2275},
    {48000, 1024, 93.75, 1125, 375, 32, 1152},
};

TEST(DerivedSizes, TableOfOfferedBufferSizes) {
    for (const SizesRow& r : DERIVED_SIZES) {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, buffer " << r.buffer_size);
        // The hop is half the offered buffer, so fr is twice rate / buffer_size.
        const DerivedSizes s = derive_sizes(r.rate, r.buffer_size / 2);
        EXPECT_DOUBLE_EQ(s.fr, r.fr);
        EXPECT_EQ(s.n, r.n);
        EXPECT_EQ(s.n_s, r.n_s);
        EXPECT_EQ(s.update_every, r.update_every);
        // The first update: the first multiple of the cadence that is not below n.
        const std::size_t first = (s.n + s.update_every - 1) / s.update_every * s.update_every;
        EXPECT_EQ(first, r.first_update);
    }
}

// At about 0.0098 frames per second each size would truncate to 0; the floor of one keeps rings
// non-empty and the cadence usable as a divisor.
TEST(DerivedSizes, TinyRatesKeepOneFrame) {
    const DerivedSizes s = derive_sizes(10.0, 1024);
    EXPECT_EQ(s.n, 1u);
    EXPECT_EQ(s.n_s, 1u);
    EXPECT_EQ(s.update_every, 1u);
}

struct BandsRow {
    double rate;
    // First bin and exclusive end per band; neighbours in the table share one bin, such as bin 4
    // in {0, 5} and {4, 14}.
    std::size_t bins[5][2];
};

const BandsRow SUB_BAND_BINS[] = {
    {44100, {{0, 5}, {4, 14}, {13, 38}, {37, 140}, {139, 372}}},
    {48000, {{0, 5}, {4, 13}, {12, 35}, {34, 129}, {128, 342}}},
    {96000, {{0, 3}, {2, 7}, {6, 18}, {17, 65}, {64, 171}}},
};

TEST(SubBands, BinTableForCommonRates) {
    for (const BandsRow& r : SUB_BAND_BINS) {
        SCOPED_TRACE(r.rate);
        const std::vector<BandMask> m = band_masks(r.rate);
        // Stops here on a wrong count, since the loop indexes five masks.
        ASSERT_EQ(m.size(), 5u);
        for (std::size_t b = 0; b < 5; ++b) {
            EXPECT_EQ(m[b].first, r.bins[b][0]) << "band " << b;
            EXPECT_EQ(m[b].end, r.bins[b][1]) << "band " << b;
            EXPECT_EQ(m[b].weight, onset_consts::SUB_BANDS[b].weight);
        }
    }
}

TEST(SubBands, BandsAboveNyquistAreLeftOutOrCut) {
    // At 8000 Hz the top band starts beyond the spectrum: first bin 768, end cut to 1025; the
    // 3000-8000 Hz band keeps its bins up to the last one.
    const std::vector<BandMask> m = band_masks(8000.0);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[4].first, 768u);
    EXPECT_EQ(m[4].end, 1025u);
    // At 4000 Hz the top band's first bin (1536) is past the end: the band is not used.
    EXPECT_EQ(band_masks(4000.0).size(), 4u);
}

struct LagRow {
    const char* name;
    double fr;
    std::size_t m;
    double min_bpm, max_bpm;
    bool tap;
    double frac, prior;
    long lo, hi;
};

// The low lag is 60 fr / max_bpm rounded down, the high one 60 fr / min_bpm rounded to nearest:
// 10335.9 / 200 = 51.7 gives 51, and 10335.9 / 60 = 172.3 gives 172. An active tap narrows the
// tempi to prior × (1 ± frac), here 108 to 132 BPM, hence lags 78 to 96.
const LagRow LAG_RANGES[] = {
    {"44100/256 defaults", 172.265625, 2067, 60, 200, false, 0.1, 120, 51, 172},
    {"44100/256 tap at 120", 172.265625, 2067, 60, 200, true, 0.1, 120, 78, 96},
    {"48000/256 defaults, 187.5 rounds to even", 187.5, 2250, 60, 200, false, 0.1, 120, 56, 188},
    {"tap guide of 1 does not narrow", 172.265625, 2067, 60, 200, true, 1.0, 120, 51, 172},
    {"tap guide of 0 is off", 172.265625, 2067, 60, 200, true, 0.0, 120, 51, 172},
    {"tap prior without the flag", 172.265625, 2067, 60, 200, false, 0.1, 120, 51, 172},
    {"tap window outside the range keeps the range", 172.265625, 2067, 60, 200, true, 0.1, 400, 51, 172},
    {"short ring caps hi at m - 1", 172.265625, 100, 60, 200, false, 0.1, 120, 51, 99},
    {"min above max gives an empty range", 172.265625, 2067, 150, 100, false, 0.1, 120, 103, 69},
};

TEST(LagRange, Examples) {
    for (const LagRow& r : LAG_RANGES) {
        SCOPED_TRACE(r.name);
        const LagRange g = candidate_lag_range(r.fr, r.m, r.min_bpm, r.max_bpm, r.tap, r.frac, r.prior);
        EXPECT_EQ(g.lo, r.lo);
        EXPECT_EQ(g.hi, r.hi);
    }
    // With lo 103 above hi 69 the range must report itself empty.
    EXPECT_TRUE(candidate_lag_range(172.265625, 2067, 150, 100, false, 0.1, 120).empty());
}

}  // namespace
