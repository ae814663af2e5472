// The state snapshot built from a copy of the application state.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "web/state_json.h"

namespace ritmora {
namespace {

// Feeds hand-filled RemoteState values to state_to_json and checks the resulting keys, types,
// rounding, list trimming and the values that stand for missing readings. The current time is
// passed in, so the tests need no clock and time limits can be hit exactly. State times are
// absolute seconds on the same scale as this constant, while the JSON gives the time to the next
// tick in milliseconds. The last test also turns the object into text with dump_state and parses
// it again.
constexpr double NOW = 1'700'000'000.0;

TEST(StateJson, StoppedStateReadsAsNothingRunning) {
    RemoteState s;               // as after stop: no session, no readings
    // With no metronome period this old time must read as -1 below, not as -5000 ms.
    s.next_tick_time = NOW - 5;  // stop leaves the last planned tick in place
    s.preset = "Auto";
    s.presets = {"Auto", "Techno"};
    const WebJson j = state_to_json(s, NOW);

    EXPECT_EQ(j["running"], false);
    EXPECT_TRUE(j["bpm"].is_null());
    EXPECT_TRUE(j["vu"].is_array() && j["vu"].empty());
    for (const char* k : {"odf_flux", "odf_thr", "odf_ons"}) EXPECT_TRUE(j[k].is_array() && j[k].empty()) << k;
    EXPECT_EQ(j["metro_period"], 0);
    EXPECT_EQ(j["next_tick_in"], -1);
    EXPECT_EQ(j["bar_beat"], -1);
    EXPECT_EQ(j["beat_flash"], false);
    EXPECT_EQ(j["factor"], 1.0);
    EXPECT_EQ(j["presets"], WebJson::array({"Auto", "Techno"}));
    EXPECT_TRUE(j["link_peers"].is_null());  // Link off
}

TEST(StateJson, HasEveryKeyWithItsJsonType) {
    RemoteState s;
    s.running = true;
    s.bpm = 128.004;
    s.factor = 2.0;
    s.fix = "÷2";
    s.vu = {0.1, 0.2};
    s.odf_flux = {1.0};
    s.odf_thr = {0.5};
    s.odf_ons = {true};
    s.bar_beat = 2;
    s.metro_period_ms = 468;
    s.next_tick_time = NOW + 0.1;
    s.link_peers = 2;
    const WebJson j = state_to_json(s, NOW);

    // These are the types of the object as built. After parsing from text, a positive number such
    // as 468 would be stored as unsigned, so this table does not fit parsed JSON.
    const std::vector<std::pair<const char*, WebJson::value_t>> keys = {
        {"running", WebJson::value_t::boolean},
        {"bpm", WebJson::value_t::number_float},
        {"factor", WebJson::value_t::number_float},
        {"locked", WebJson::value_t::boolean},
        {"auto_locked", WebJson::value_t::boolean},
        {"conf", WebJson::value_t::number_float},
        {"fix", WebJson::value_t::string},
        {"vu", WebJson::value_t::array},
        {"odf_flux", WebJson::value_t::array},
        {"odf_thr", WebJson::value_t::array},
        {"odf_ons", WebJson::value_t::array},
        {"bar_beat", WebJson::value_t::number_integer},
        {"beat_flash", WebJson::value_t::boolean},
        {"preset", WebJson::value_t::string},
        {"presets", WebJson::value_t::array},
        {"min_bpm", WebJson::value_t::number_float},
        {"max_bpm", WebJson::value_t::number_float},
        {"metro_period", WebJson::value_t::number_integer},
        {"next_tick_in", WebJson::value_t::number_integer},
        {"link_peers", WebJson::value_t::number_unsigned},
    };
    // Equal sizes, together with the contains() checks below, rule out extra keys as well as
    // missing ones.
    EXPECT_EQ(j.size(), keys.size());
    for (const auto& [k, type] : keys) {
        // Checked first because operator[] on a const object must not be given a missing key.
        ASSERT_TRUE(j.contains(k)) << k;
        EXPECT_EQ(j[k].type(), type) << k;
    }
    EXPECT_DOUBLE_EQ(j["bpm"].get<double>(), 128.004);  // unrounded
    EXPECT_EQ(j["fix"], "÷2");
    EXPECT_EQ(j["odf_ons"][0], true);
    EXPECT_EQ(j["metro_period"], 468);
}

TEST(StateJson, ConfidenceIsRoundedToThreeDecimals) {
    // 0.87651 is 876.51 thousandths, which rounds to 877 and gives 0.877; 0.9996 rounds up to 1.0.
    // NaN has no JSON form and becomes 0.
    const std::vector<std::pair<double, double>> cases = {
        {0.12345, 0.123}, {0.9996, 1.0},    {0.0004, 0.0},
        {0.5, 0.5},       {0.87651, 0.877}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    for (const auto& [in, want] : cases) {
        RemoteState s;
        s.conf = in;
        EXPECT_DOUBLE_EQ(state_to_json(s, NOW)["conf"].get<double>(), want) << in;
    }
}

TEST(StateJson, NextTickInIsMillisecondsToThePlannedTick) {
    struct Case {
        double next_tick_time;
        int period;
        int want;
    };
    // 0.2504 s is 250.4 ms and gives 250, while 0.2506 s gives 251. A late tick keeps its negative
    // distance. A time of 0.0 means that none is planned; plain subtraction would give about
    // -1.7e12 ms, far outside a 32-bit int.
    const std::vector<Case> cases = {
        {NOW + 0.2504, 500, 250}, {NOW + 0.2506, 500, 251}, {NOW - 0.1, 500, -100},  // late tick
        {NOW + 0.3, 0, -1},                                                          // no period
        {0.0, 500, -1},                                                              // no tick planned
    };
    for (const auto& c : cases) {
        RemoteState s;
        s.next_tick_time = c.next_tick_time;
        s.metro_period_ms = c.period;
        EXPECT_EQ(state_to_json(s, NOW)["next_tick_in"], c.want) << c.next_tick_time - NOW << " " << c.period;
    }
}

TEST(StateJson, BeatFlashLastsUntilItsEnd) {
    RemoteState s;
    s.beat_flash_until = NOW + 0.05;
    EXPECT_EQ(state_to_json(s, NOW)["beat_flash"], true);
    // The end itself no longer counts. Both sides come from the same sum, so this compares exactly
    // equal times.
    EXPECT_EQ(state_to_json(s, NOW + 0.05)["beat_flash"], false);
    EXPECT_EQ(state_to_json(s, NOW + 1)["beat_flash"], false);
}

TEST(StateJson, OnsetListsAreTheNewestEntriesWithEqualLengths) {
    RemoteState s;
    // The lengths differ by one on purpose, as the lists must come out equally long even so.
    for (int i = 0; i < 300; ++i) s.odf_flux.push_back(i);
    for (int i = 0; i < 299; ++i) s.odf_thr.push_back(i);
    for (int i = 0; i < 301; ++i) s.odf_ons.push_back(i % 2 == 0);
    WebJson j = state_to_json(s, NOW);
    ASSERT_EQ(j["odf_flux"].size(), REMOTE_ODF_ENTRIES);
    ASSERT_EQ(j["odf_thr"].size(), REMOTE_ODF_ENTRIES);
    ASSERT_EQ(j["odf_ons"].size(), REMOTE_ODF_ENTRIES);
    EXPECT_EQ(j["odf_flux"].back(), 299.0);  // oldest first, newest last
    // The values equal their indexes, so the last N of 0 to 299 start at 300 - N, which is 172 for
    // 128 entries.
    EXPECT_EQ(j["odf_flux"].front(), 300.0 - REMOTE_ODF_ENTRIES);
    EXPECT_EQ(j["odf_thr"].back(), 298.0);
    // The last index is 300, an even number, hence true. Each list is cut from its own end, not at
    // a common index.
    EXPECT_EQ(j["odf_ons"].back(), true);

    // Fewer than 128: all of them, cut to the shortest list.
    s.odf_flux = {1, 2, 3};
    s.odf_thr = {4, 5};
    s.odf_ons = {true, false, true};
    j = state_to_json(s, NOW);
    // The shortest list has two entries, so the other two lose their oldest one: 1 from the flux
    // and the first true from the onsets.
    EXPECT_EQ(j["odf_flux"], WebJson::array({2.0, 3.0}));
    EXPECT_EQ(j["odf_thr"], WebJson::array({4.0, 5.0}));
    EXPECT_EQ(j["odf_ons"], WebJson::array({false, true}));
}

TEST(StateJson, OddValuesNeverBreakTheJson) {
    RemoteState s;
    s.bpm = std::numeric_limits<double>::infinity();
    s.vu = {std::nan(""), 0.5};
    // The bytes ff and fe never occur in UTF-8, and c3 below lacks its second byte. The JSON
    // library's default dump throws on such strings, so dump_state has to cope with them.
    s.preset = "bad \xff\xfe utf-8";
    s.presets = {"ok", "\xc3"};
    const WebJson j = state_to_json(s, NOW);
    EXPECT_TRUE(j["bpm"].is_null());
    // A bad level becomes 0 and is not dropped, so the second one keeps its place.
    EXPECT_EQ(j["vu"], WebJson::array({0.0, 0.5}));
    std::string text;
    ASSERT_NO_THROW(text = dump_state(j));
    EXPECT_EQ(text.find('\n'), std::string::npos);  // one line, fit for an event
    // With exceptions turned off, parse reports bad text as a discarded value.
    EXPECT_FALSE(WebJson::parse(text, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace ritmora
