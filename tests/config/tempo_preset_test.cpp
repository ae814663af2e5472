// The configuration's side of the tempo vocabulary: the active preset's fields as one
// TempoPreset, and preset records read into one.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace ritmora {
namespace {

// Checks that a default configuration and the "Auto" record both read as the engine's default
// preset, that the two field tables pair up index by index, and that a record is either read whole
// or refused.
TEST(ConfigTempoPreset, DefaultsAreTheEnginesAndTheAutoPresets) {
    EXPECT_EQ(Config().tempo_preset(), DEFAULT_TEMPO_PRESET);
    EXPECT_EQ(tempo_preset_of(DEFAULT_PRESETS["Auto"]), DEFAULT_TEMPO_PRESET);
}

TEST(ConfigTempoPreset, EachFieldIsStoredUnderItsOwnKey) {
    // The tables are parallel: CONFIG_PRESET_FIELDS[i] must point at the member saved under
    // TEMPO_PRESET_FIELDS[i].key, so reordering one alone fails here.
    for (std::size_t i = 0; i < TEMPO_PRESET_FIELDS.size(); ++i) {
        const char* key = TEMPO_PRESET_FIELDS[i].key;
        SCOPED_TRACE(key);
        Config c;
        c.*CONFIG_PRESET_FIELDS[i] = 1234.5;
        const Json j = c.to_json();
        // Looks at every key, not just the one set, so a value that also lands under a second key
        // fails. The marker 1234.5 must therefore differ from every default.
        for (const TempoPresetField& f : TEMPO_PRESET_FIELDS)
            EXPECT_EQ(j[f.key].get<double>() == 1234.5, std::string(f.key) == key) << f.key;
        EXPECT_EQ(c.tempo_preset().*TEMPO_PRESET_FIELDS[i].field, 1234.5);
    }
}

TEST(ConfigTempoPreset, RecordsWithFiveFiniteNumbersOnly) {
    const Json rock = DEFAULT_PRESETS["Rock / Live"];
    const std::optional<TempoPreset> read = tempo_preset_of(rock);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (TempoPreset{.min_bpm = 65, .max_bpm = 155, .prior_bpm = 100, .mul2_gate = 128, .div2_gate = 95}));

    struct Case {
        const char* what;
        Json record;
    };
    Json missing = rock, text = rock, infinite = rock, fraction = rock;
    missing.erase("mul2_gate");
    text["div2_gate"] = "95";
    infinite["prior_bpm"] = std::numeric_limits<double>::infinity();
    fraction["prior_bpm"] = 100.5;
    // The array holds the right five numbers but no keys, so position alone must not be enough.
    const Case refused[] = {
        {"a key missing", missing}, {"a string", text},
        {"not finite", infinite},   {"an array", Json::array({65, 155, 100, 128, 95})},
        {"null", Json()},
    };
    for (const Case& c : refused) EXPECT_FALSE(tempo_preset_of(c.record)) << c.what;
    // A fraction is finite and must come back unrounded.
    ASSERT_TRUE(tempo_preset_of(fraction));
    EXPECT_EQ(tempo_preset_of(fraction)->prior_bpm, 100.5);
}

}  // namespace
}  // namespace ritmora
