// The tempo vocabulary the engine shares with the configuration and the controller: the mends'
// table, the default preset and the lag conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/engine_params.h"
#include "engine/octave.h"
#include "engine/tempo.h"
#include "timeline.h"

using namespace ritmora;

namespace {

TEST(MendsTable, EachNameTurnsOnItsOwnMendAndNoOther) {
    for (const EngineMend& row : ENGINE_MENDS) {
        SCOPED_TRACE(std::string(row.name));
        // Starts from the defaults, not from none(), so the check below also proves that parsing
        // one name switches off the mends that are on by default.
        EngineMends m;
        ASSERT_TRUE(analyze::parse_mends(std::string(row.name), &m));
        // Rows are told apart by address, so both loops must bind by reference; a copied row would
        // never equal its table entry.
        for (const EngineMend& other : ENGINE_MENDS) EXPECT_EQ(m.*other.field, &other == &row) << other.name;
        EXPECT_EQ(EngineMends{}.*row.field, row.on_by_default);
        EXPECT_FALSE(EngineMends::none().*row.field);
        EXPECT_TRUE(EngineMends::all().*row.field);
    }
    std::vector<std::string> names;
    for (const EngineMend& row : ENGINE_MENDS) names.emplace_back(row.name);
    EXPECT_EQ(analyze::mend_names(), names);  // the analyzer's help lists every one, in order
    // The lookup needs the whole name: the beginning of "tempo_filter" finds nothing and gives
    // null.
    EXPECT_EQ(find_mend("tempo"), nullptr);
    const EngineMend* filter = find_mend("tempo_filter");
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->field, &EngineMends::tempo_filter);
}

TEST(TempoPresetDefaults, OneSetOfDefaultsEverywhereTheEngineStarts) {
    // The literals below pin the values themselves; the later comparisons with d then tie each
    // other starting point to this one preset.
    const TempoPreset d = DEFAULT_TEMPO_PRESET;
    EXPECT_EQ(d.min_bpm, 60.0);
    EXPECT_EQ(d.max_bpm, 200.0);
    EXPECT_EQ(d.prior_bpm, 120.0);
    EXPECT_EQ(d.mul2_gate, 155.0);
    EXPECT_EQ(d.div2_gate, 90.0);
    EXPECT_EQ(EngineParams{}.preset, d);
    const engine::EngineStatus status;
    EXPECT_EQ(status.prior_bpm.load(), d.prior_bpm);
    EXPECT_EQ(status.div2_gate.load(), d.div2_gate);
    EXPECT_EQ(status.mul2_gate.load(), d.mul2_gate);
    const engine::OctaveReading reading;
    EXPECT_EQ(reading.div2_gate, d.div2_gate);
    EXPECT_EQ(reading.mul2_gate, d.mul2_gate);
}

TEST(TempoPresetFields, EachKeyNamesItsOwnField) {
    const char* expected[] = {"min_bpm", "max_bpm", "prior_bpm", "mul2_gate", "div2_gate"};
    // Stops the test on a length mismatch, because the loop indexes expected and designated by the
    // table's position.
    ASSERT_EQ(TEMPO_PRESET_FIELDS.size(), std::size(expected));
    for (std::size_t i = 0; i < TEMPO_PRESET_FIELDS.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_STREQ(TEMPO_PRESET_FIELDS[i].key, expected[i]);
        TempoPreset p;
        // No default is -1, so a pointer to the wrong member leaves p different from the preset
        // expected at this position.
        p.*TEMPO_PRESET_FIELDS[i].field = -1.0;
        // Same order as expected; the members not named keep their defaults, so the comparison
        // also catches a write that touches a second field.
        const TempoPreset designated[] = {
            {.min_bpm = -1.0}, {.max_bpm = -1.0}, {.prior_bpm = -1.0}, {.mul2_gate = -1.0}, {.div2_gate = -1.0}};
        EXPECT_EQ(p, designated[i]);
    }
}

TEST(LagConversion, TempoAndLagAtTheEnginesFrameRates) {
    struct Case {
        double rate;
        int hop;
        double lag;
        double bpm;
    };
    // Each pair satisfies bpm = 60 * rate / hop / lag: 48000 / 1024 is 46.875 frames/s, and 60 *
    // 46.875 / 28.125 = 100. Lags may be fractional.
    const Case cases[] = {
        {44100.0, 256, 86.0, 120.18531976744185},  // 172.27 frames/s
        {48000.0, 256, 93.75, 120.0},
        {44100.0, 512, 43.0, 120.18531976744185},
        {48000.0, 1024, 28.125, 100.0},
        {44100.0, 32, 689.0625, 120.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const double fr = engine::derive_sizes(c.rate, c.hop).fr;
        EXPECT_NEAR(lag_to_bpm(c.lag, fr), c.bpm, 1e-9);
        EXPECT_NEAR(bpm_to_lag(c.bpm, fr), c.lag, 1e-9);
        // The round trip's tolerance scales with the lag, about 6.9e-7 frames at 689.0625.
        EXPECT_NEAR(bpm_to_lag(lag_to_bpm(c.lag, fr), fr), c.lag, 1e-9 * c.lag);
        // A longer lag is a slower tempo.
        EXPECT_LT(lag_to_bpm(c.lag + 1.0, fr), lag_to_bpm(c.lag, fr));
    }
}

}  // namespace
