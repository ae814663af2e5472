/*
 * Checks where the configuration file lives and how it is read, written, migrated and moved aside,
 * mostly by putting literal text on disk and comparing what loading returns and saving writes.
 * Tests that touch the disk run on a fixture which points HOME at a temporary directory and keeps
 * the resulting path for them. Two kinds of bad input are kept apart: a file that cannot be used
 * as a whole gives defaults and a reason, while a single value of the wrong type loads without a
 * reason, is reported by key and survives the next save. Number and JSON formatting are tested
 * without a file.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace ritmora {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Each test gets its own HOME, so the configuration directory is fresh.
class ConfigFile : public ::testing::Test {
protected:
    // HOME has to be replaced before the location is prepared, because the path is derived from
    // it. The old value is copied into a string, as the pointer from `getenv` may not survive
    // `setenv`. If the fatal check fails here, GoogleTest does not run the test body.
    void SetUp() override {
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", tmp_.path().c_str(), 1);
        const ConfigLocation loc = prepare_config_location();
        ASSERT_FALSE(loc.problem.has_value());
        file_ = loc.file;
    }
    void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
    fs::path home() const { return tmp_.path(); }

    test::TempDir tmp_;
    std::string old_home_;
    fs::path file_;  // where prepare_config_location puts the file
};

fs::path golden(const char* name) { return fs::path(RITMORA_SOURCE_DIR) / "tests/config/golden" / name; }

TEST_F(ConfigFile, LocationIsUnderDotConfig) {
    EXPECT_EQ(file_, home() / ".config" / "Ritmora" / "ritmora.json");
    EXPECT_TRUE(fs::is_directory(file_.parent_path()));
}

// To regenerate after a deliberate format change: RITMORA_REGENERATE_GOLDEN=1 ./config_tests
TEST_F(ConfigFile, DefaultsAreWrittenByteForByteAsTheGoldenFile) {
    Config defaults = load_config(file_);
    EXPECT_FALSE(fs::exists(file_)) << "loading must not create the file";
    ASSERT_TRUE(save_config(defaults, file_));
    // With the variable set, the golden file is rewritten first, and the comparison below then
    // passes in that run.
    if (std::getenv("RITMORA_REGENERATE_GOLDEN")) write_text(golden("defaults.json"), read_text(file_));
    EXPECT_EQ(read_text(file_), read_text(golden("defaults.json")));
}

TEST_F(ConfigFile, RoundTripKeepsEveryValueAndUnknownKeysInsideTargetsAndPresets) {
    Config c;
    c.audio_device_index = 3;
    c.click_volume = 0.25;
    c.buffer_size = 1024;
    // An integer stays an integer: it must appear as 65 in the text, not as 65.0. Extra keys are
    // put inside a target and a preset, where they are kept, unlike at the top level.
    c.min_bpm = Number::of_int(65);
    c.max_bpm = 19.90808;
    c.preset = "Rock / Live";
    c.targets[0]["custom_key"] = "kept";
    c.targets[0]["nested"] = Json::object();
    c.presets["Auto"]["note"] = Json::array();
    c.web_allowed_origins = {"http://dash.example:8080", "https://console.example"};
    ASSERT_TRUE(save_config(c, file_));
    const std::string text = read_text(file_);
    EXPECT_NE(text.find("\"max_bpm\": 19.90808,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"min_bpm\": 65,"), std::string::npos);
    EXPECT_NE(text.find("\"nested\": {}"), std::string::npos);
    EXPECT_NE(text.find("\"note\": []"), std::string::npos);
    Config back = load_config(file_);
    EXPECT_EQ(back, c);
    // Equal objects alone could hide a change in formatting, so the reloaded configuration must
    // also serialize to the same bytes.
    EXPECT_EQ(serialize_config(back), text);
}

TEST_F(ConfigFile, IntegersBeyondSixtyFourBitsReadBackAsTheSameNumbers) {
    // These are 2^64 - 1, 2^63 - 1 and -2^63, at and beyond the ends of the signed 64-bit range.
    // The first load is the yardstick, not the literal: a second load must equal it, and a second
    // save must repeat the first one's text.
    for (const char* big : {"18446744073709551615", "9223372036854775807", "-9223372036854775808"}) {
        write_text(file_, std::string(R"({"click_volume": )") + big + R"(, "min_bpm": )" + big + "}");
        std::string why;
        const Config first = load_config(file_, &why);
        ASSERT_TRUE(why.empty()) << big << ": " << why;
        ASSERT_TRUE(save_config(first, file_));
        const std::string text = read_text(file_);
        const Config second = load_config(file_, &why);
        EXPECT_TRUE(why.empty()) << big << ": " << why;
        EXPECT_EQ(second, first) << big;
        ASSERT_TRUE(save_config(second, file_));
        EXPECT_EQ(read_text(file_), text) << big;
    }
}

TEST_F(ConfigFile, PartialFileKeepsDefaultsAndDropsUnknownTopLevelKeys) {
    write_text(file_, R"({"buffer_size": 256, "no_such_field": 1, "targets": []})");
    Config c = load_config(file_);
    EXPECT_EQ(c.buffer_size, 256);
    // An empty list that is present in the file counts as a choice and is not refilled with
    // defaults; only absent keys, such as the presets here, get them.
    EXPECT_TRUE(c.targets.empty());
    EXPECT_EQ(c.presets, DEFAULT_PRESETS);
    EXPECT_EQ(c.smoothing, 5);
    ASSERT_TRUE(save_config(c, file_));
    EXPECT_EQ(read_text(file_).find("no_such_field"), std::string::npos);
    EXPECT_NE(read_text(file_).find("\"targets\": [],"), std::string::npos);
}

TEST_F(ConfigFile, DeletedBuiltInPresetsStayDeleted) {
    write_text(file_, R"({"presets": {"Mine": {"min_bpm": 70, "max_bpm": 140, "prior_bpm": 100,
                                 "div2_gate": 80, "mul2_gate": 150}}})");
    Config c = load_config(file_);
    // The presets from the file replace the built-in ones instead of being merged into them; a
    // merge would bring deleted presets back at each load.
    ASSERT_EQ(c.presets.size(), 1u);
    EXPECT_TRUE(c.presets.contains("Mine"));
}

TEST_F(ConfigFile, BadFilesGiveDefaultsAndStayOnDisk) {
    const std::string huge = "[" + std::string(20 * 1024 * 1024, ' ') + "1]";
    const std::string cases[] = {
        "",                                      // empty
        "not json",                              // invalid
        "[1, 2, 3]",                             // top level an array
        "\"text\"",                              // top level a string
        R"({"buffer_size": 256, "targets": [)",  // cut off
        huge,
        "{\"preset\": \"\xff\xfe\"}",  // invalid UTF-8
        // Found by fuzzing: nested deep enough to exhaust the stack when copied or written.
        "{\"targets\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
        "{\"targets\": [" + std::string(MAX_CONFIG_DEPTH - 1, '[') + std::string(MAX_CONFIG_DEPTH - 1, ']') + "]}",
    };
    for (const auto& text : cases) {
        write_text(file_, text);
        std::string why;
        // Only the first 40 characters go into the message, since some of these texts are hundreds
        // of thousands of characters long or more.
        EXPECT_EQ(load_config(file_, &why), Config{}) << text.substr(0, 40);
        EXPECT_FALSE(why.empty()) << text.substr(0, 40);
        EXPECT_EQ(read_text(file_).size(), text.size()) << "the bad file stays until the next save";
    }
    // Nesting up to the limit, and brackets inside strings, are fine.
    std::string deep_ok = "{\"presets\": {\"Auto\": {\"n\": \"[[[[{{{{\", \"x\": ";
    // The three open objects are levels 1 to 3, and the loop adds MAX_CONFIG_DEPTH - 4 arrays,
    // which makes MAX_CONFIG_DEPTH - 1 levels. The last bad case above has one object, one array
    // and MAX_CONFIG_DEPTH - 1 further arrays, one level past the limit. The eight brackets in the
    // string must not be counted.
    for (int i = 4; i < MAX_CONFIG_DEPTH; ++i) deep_ok += "[";
    for (int i = 4; i < MAX_CONFIG_DEPTH; ++i) deep_ok += "]";
    deep_ok += "}}}";
    write_text(file_, deep_ok);
    std::string deep_why;
    EXPECT_EQ(load_config(file_, &deep_why).presets["Auto"]["n"], "[[[[{{{{");
    EXPECT_TRUE(deep_why.empty()) << deep_why;
    // A file that loads, a missing file: no reason.
    for (bool present : {true, false}) {
        if (present)
            write_text(file_, R"({"buffer_size": "wrong type"})");
        else
            fs::remove(file_);
        std::string why;
        load_config(file_, &why);
        EXPECT_TRUE(why.empty()) << why;
    }
}

// Root reads every file, so a directory in the file's place stands in for an unreadable file;
// a file without read permission is tried as well where that means something.
TEST_F(ConfigFile, UnreadableFileGivesDefaultsWithAReason) {
    fs::create_directory(file_);
    std::string why;
    EXPECT_EQ(load_config(file_, &why), Config{});
    EXPECT_FALSE(why.empty());
    // Moving aside must work for whatever stands in the file's place, here a directory, and must
    // free the name for the file written next.
    const auto moved = move_aside_config(file_, 1.0e9);
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(fs::is_directory(*moved));
    EXPECT_FALSE(fs::exists(file_));

    write_text(file_, R"({"buffer_size": 256})");
    fs::permissions(file_, fs::perms::none);
    why.clear();
    Config c = load_config(file_, &why);
    if (geteuid() == 0) {
        EXPECT_EQ(c.buffer_size, 256) << "root reads it anyway";
    } else {
        EXPECT_EQ(c, Config{});
        EXPECT_FALSE(why.empty());
    }
}

// The name carries the local time of the move; an earlier copy under that name stays as it was.
TEST_F(ConfigFile, MoveAsideNamesTheCopyByTimeAndNeverReplacesOne) {
    const char* old_tz = std::getenv("TZ");
    const std::string saved_tz = old_tz ? old_tz : "";
    // The copy's name is built from local time, so the zone is fixed to make it predictable;
    // `tzset` makes the C library take up the change. Both steps are repeated at the end, so later
    // tests in this process see the former zone.
    setenv("TZ", "UTC", 1);
    tzset();
    // 3723 s is 3600 + 2 * 60 + 3, which gives the 010203 in the expected name.
    const double when = 1798761600.0 + 3723.0;  // 2027-01-01 01:02:03 UTC
    const fs::path first = file_.string() + ".broken-20270101-010203";
    std::vector<std::string> texts = {"{one", "{two", "{three"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        write_text(file_, texts[i]);
        const auto moved = move_aside_config(file_, when);
        ASSERT_TRUE(moved.has_value());
        // The same moment is used three times, so the names collide: the first copy has no suffix,
        // the second gets -2 and the third -3.
        EXPECT_EQ(*moved, i == 0 ? first : fs::path(first.string() + "-" + std::to_string(i + 1)));
    }
    EXPECT_EQ(read_text(first), "{one");
    EXPECT_EQ(read_text(first.string() + "-2"), "{two");
    EXPECT_EQ(read_text(first.string() + "-3"), "{three");
    std::string error;
    EXPECT_FALSE(move_aside_config(file_, when, &error).has_value()) << "no file to move";
    EXPECT_FALSE(error.empty());
    if (old_tz)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(ConfigFile, NonAsciiIsEscapedAsUtf16AndReadsBack) {
    Config c;
    c.presets["Caf\xc3\xa9 \xf0\x9f\x8e\xb5"] = c.presets["Auto"];  // "Café 🎵"
    c.audio_device_name = "Mikro \xe2\x80\x94 USB";                 // em dash
    ASSERT_TRUE(save_config(c, file_));
    const std::string text = read_text(file_);
    // The note is U+1F3B5, beyond 16 bits, so it takes a surrogate pair: 0xF3B5 remains after
    // subtracting 0x10000, its upper bits 0x3C give d83c and its lower ten bits 0x3B5 give dfb5.
    EXPECT_NE(text.find(R"("Caf\u00e9 \ud83c\udfb5")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Mikro \u2014 USB")"), std::string::npos);
    // Read as `unsigned char`, because where plain `char` is signed a byte above 0x7F would be
    // negative and pass the comparison.
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << "the file must be pure ASCII";
    EXPECT_EQ(load_config(file_), c);
}

TEST(ConfigFormat, NumbersInShortestRoundTripForm) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {{19.90808, "19.90808"},
                 {120.0, "120.0"},
                 {0.5, "0.5"},
                 {0.1, "0.1"},
                 {-2.5, "-2.5"},
                 {1e16, "1e+16"},
                 {1e-05, "1e-05"},
                 {0.0001, "0.0001"},
                 {123456789.0, "123456789.0"},
                 {0.30000000000000004, "0.30000000000000004"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.v), c.text);
        // The text must parse back to the identical double, which is why 0.30000000000000004 needs
        // its 17 digits while 0.1 does not.
        EXPECT_EQ(std::stod(format_double(c.v)), c.v);
    }
    EXPECT_EQ(format_json(Json::parse(R"({"a": 60, "b": 60.0, "c": [], "d": "q\"\n\u0001"})")),
              "{\n  \"a\": 60,\n  \"b\": 60.0,\n  \"c\": [],\n  \"d\": \"q\\\"\\n\\u0001\"\n}");
}

// Values of the wrong JSON type are kept verbatim for the file and reported where they are used.
TEST_F(ConfigFile, WrongTypesAreKeptAndReportedNotApplied) {
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"buffer_size", "\"512\""},
        {"buffer_size", "512.5"},
        {"smoothing", "null"},
        {"audio_device_index", "\"3\""},
        {"autostart", "1"},
        {"min_bpm", "\"fast\""},
        {"preset", "7"},
        {"presets", "[]"},
        {"targets", "{}"},
        {"web_port", "true"},
        {"show_vu_meter", "\"yes\""},
        {"web_allowed_origins", "\"http://x\""},
        {"web_allowed_origins", "[\"http://x\", 1]"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("{\"") + c.key + "\": " + c.value + "}";
        write_text(file_, text);
        Config cfg = load_config(file_);
        auto err = cfg.type_error(c.key);
        // Near misses count as wrong too: 512.5 is not rounded for an integer field, 1 is not
        // taken as a boolean, and one bad entry spoils a whole list of origins.
        ASSERT_TRUE(err.has_value()) << text;
        EXPECT_NE(err->find(c.key), std::string::npos);
        EXPECT_NE(err->find(file_.string()), std::string::npos) << "the message names the file";
        // The field itself still holds a usable default.
        Config fresh;
        // While the bad value is remembered, it is what `to_json` gives for the key, in place of
        // the field's own value.
        EXPECT_EQ(cfg.to_json()[c.key], Json::parse(c.value));
        // Forgetting the kept values exposes the fields themselves; equality with a fresh
        // configuration shows that the bad value never reached one. The file is loaded again
        // afterwards because this step discards what the save has to write back.
        cfg.invalid.clear();
        EXPECT_EQ(cfg.to_json(), fresh.to_json()) << text;
        // The value is written back unchanged.
        cfg = load_config(file_);
        ASSERT_TRUE(save_config(cfg, file_));
        EXPECT_EQ(Json::parse(read_text(file_))[c.key], Json::parse(c.value)) << text;
    }
    write_text(file_, R"({"buffer_size": 256})");
    EXPECT_FALSE(load_config(file_).type_error("buffer_size").has_value());
}

TEST_F(ConfigFile, MigratesTheOldFileOnlyWhenTheNewOneIsMissing) {
    fs::remove(file_);
    write_text(home() / ".ritmora.json", R"({"buffer_size": 128})");
    // Preparing the location a second time is what migrates: the old file disappears and its
    // content is found under the new path.
    ASSERT_FALSE(prepare_config_location().problem.has_value());
    EXPECT_FALSE(fs::exists(home() / ".ritmora.json"));
    EXPECT_EQ(load_config(file_).buffer_size, 128);

    write_text(home() / ".ritmora.json", R"({"buffer_size": 2048})");
    ASSERT_FALSE(prepare_config_location().problem.has_value());
    EXPECT_TRUE(fs::exists(home() / ".ritmora.json")) << "both exist: the old file is left alone";
    EXPECT_EQ(load_config(file_).buffer_size, 128);
}

TEST_F(ConfigFile, FailedSaveReportsAndLeavesTheOldFileIntact) {
    Config c;
    c.buffer_size = 256;
    ASSERT_TRUE(save_config(c, file_));
    const std::string before = read_text(file_);

    // A directory where the temporary file should go makes the write fail even for root.
    fs::create_directory(fs::path(file_.string() + ".tmp"));
    write_text(fs::path(file_.string() + ".tmp") / "x", "blocker");
    c.buffer_size = 1024;
    std::string error;
    EXPECT_FALSE(save_config(c, file_, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_text(file_), before);
    fs::remove_all(fs::path(file_.string() + ".tmp"));

    // A read-only directory (not for root, who writes anyway).
    if (geteuid() != 0) {
        // Without write permission on the directory no new file can be created in it, though the
        // existing one can still be read. The permission is given back before the final save,
        // which needs it.
        fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(save_config(c, file_, &error));
        fs::permissions(file_.parent_path(), fs::perms::owner_all);
        EXPECT_EQ(read_text(file_), before);
    }
    // No temporary file is left behind after a failure or a success.
    ASSERT_TRUE(save_config(c, file_));
    // Reached after failed saves and a successful one, so a leftover from either would show up as
    // a second name.
    for (const auto& e : fs::directory_iterator(file_.parent_path())) EXPECT_EQ(e.path().filename(), "ritmora.json");
}

}  // namespace
}  // namespace ritmora
