// A configuration file that cannot be read is set aside whole before anything is saved over it.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <QLabel>

#include "app_rig.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;

// Picks files by prefix: rfind with position 0 can match only at the start of the name, so the
// live ritmora.json is left out. The directory iterator gives no set order, so a caller may index
// the result only once it knows there is a single entry.
std::vector<fs::path> aside_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("ritmora.json.broken-", 0) == 0) out.push_back(e.path());
    return out;
}

TEST(BrokenConfig, AnUnreadableFileIsMovedAsideByteForByteAndSurvivesStartAndClose) {
    // A parser that recursed once per bracket would go 100000 levels deep here, so this text tests
    // the nesting as well as the missing end.
    const std::string deep = std::string(100000, '[');
    // The byte string needs its explicit length because it begins with a NUL, where the plain
    // constructor would stop and give an empty text.
    const std::string cases[] = {
        R"({"buffer_size": 256, "targets": [{"name": "Lights", "ip": "10.0.0.7")",  // cut off
        std::string("\x00\x9f\xff{\"a\"\x01", 7),                                   // random bytes
        R"([{"name": "Lights"}])",                                                  // not an object
        "{\"targets\": " + deep,                                                    // deep, cut off
        "",                                                                         // empty
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 30));
        // With false the app is not built yet, so the bad text is on disk before make() reads the
        // configuration.
        AppRig r({}, false);
        write_text(r.config_file, text);
        r.make();
        auto aside = aside_files(r.dir.path());
        // Must be an ASSERT, since aside[0] is read below.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_FALSE(fs::exists(r.config_file)) << "moved, not copied";
        EXPECT_EQ(read_text(aside[0]), text);
        const QString status = r.window->ui()._status_label->text();
        EXPECT_TRUE(status.contains(QString::fromStdString(aside[0].filename().string()))) << status.toStdString();

        r.app->_start();  // saves the defaults in the file's place
        EXPECT_TRUE(r.app->running());
        // Equality with a default Config shows that nothing from the unreadable text reached the
        // new file.
        EXPECT_EQ(read_text(r.config_file), serialize_config(Config{}));
        r.app->_on_close();
        ASSERT_EQ(aside_files(r.dir.path()).size(), 1u) << "moved once";
        EXPECT_EQ(read_text(aside[0]), text);
    }
}

TEST(BrokenConfig, AFileThatLoadedIsSavedAsBeforeEvenWithWrongTypes) {
    AppRig r({}, false);
    // This text is a well-formed JSON object; only the type of buffer_size is wrong. It therefore
    // counts as loaded, and the close must write the odd value back instead of replacing it with a
    // default.
    write_text(r.config_file, R"({"buffer_size": "large", "preset": "Latin"})");
    r.make();
    EXPECT_TRUE(aside_files(r.dir.path()).empty());
    EXPECT_EQ(r.window->ui()._status_label->text(), QString::fromUtf8("Ready."));
    r.app->_on_close();
    EXPECT_TRUE(aside_files(r.dir.path()).empty());
    const Json saved = Json::parse(read_text(r.config_file));
    EXPECT_EQ(saved["buffer_size"], "large");
    EXPECT_EQ(saved["preset"], "Latin");
}

TEST(BrokenConfig, AnEarlierCopyWithTheSameNameIsNeverReplaced) {
    AppRig r({}, false);
    write_text(r.config_file, "{broken");
    // The fake clock is not moved in this test, so all three moves get the same time and the same
    // base name. The first takes the plain name, and the later ones must step to -2 and -3.
    const std::string name = move_aside_config(r.config_file, r.time.now())->filename().string();
    write_text(r.config_file, "{second");
    const auto second = move_aside_config(r.config_file, r.time.now());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->filename().string(), name + "-2");
    write_text(r.config_file, "{third");
    // The third move is made by the app itself while loading, which ties the start-up path to the
    // same naming rule as the direct calls.
    r.make();
    EXPECT_EQ(read_text(r.dir.path() / name), "{broken");
    EXPECT_EQ(read_text(r.dir.path() / (name + "-2")), "{second");
    EXPECT_EQ(read_text(r.dir.path() / (name + "-3")), "{third");
}

}  // namespace
}  // namespace ritmora::test
