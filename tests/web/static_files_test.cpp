// Locating the page folder and typing its files.
#include <gtest/gtest.h>

#include "test_support.h"
#include "web/static_files.h"

namespace ritmora {
namespace {

namespace fs = std::filesystem;

// Checks how the server finds its page folder, turns a request path into a file in it and picks
// the content type. The type depends on the last extension alone, in any letter case, and unknown
// or missing extensions count as plain bytes. Folders are made in temporary directories, so the
// tests do not depend on an installed copy.
TEST(StaticFiles, ContentTypeByExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.html", "text/html; charset=utf-8"},
        {"INDEX.HTM", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"icon.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"data.json", "application/json"},
        {"font.woff2", "font/woff2"},
        {"README", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(StaticFiles, TheProgramFolderIsKnown) {
    const fs::path dir = program_dir();
    // An empty path would make the folder checks in the next test relative to the working
    // directory.
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST(StaticFiles, WebuiFolderFallsBackToTheDataDirectory) {
    // The test binary has no webui folder beside it; an installed data directory does.
    ASSERT_FALSE(fs::exists(program_dir() / "webui"));
    test::TempDir data;
    fs::create_directory(data.path() / "webui");
    EXPECT_EQ(locate_webui_dir(data.path()), data.path() / "webui");
    // Neither exists: the folder beside the program, whose files then answer 404.
    EXPECT_EQ(locate_webui_dir(data.path() / "missing"), program_dir() / "webui");
    EXPECT_EQ(locate_webui_dir(), program_dir() / "webui");
}

TEST(StaticFiles, ResolvesOnlyPlainRelativeNames) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "webui" / "img");
    test::write_text(tmp.path() / "webui" / "index.html", "x");
    test::write_text(tmp.path() / "webui" / "img" / "a.png", "x");
    const fs::path root = tmp.path() / "webui";
    // Results come back with symbolic links resolved, so they are compared with the canonical
    // root; the temporary directory may itself lie behind a link.
    const fs::path real_root = fs::canonical(root);
    EXPECT_EQ(resolve_static_file(root, "/"), real_root / "index.html");
    EXPECT_EQ(resolve_static_file(root, "/img/a.png"), real_root / "img" / "a.png");
    // "/img" exists but is a directory. "/img/../index.html" would still end inside the root, yet
    // it is refused too. "/missing.js" is well formed and fails only because there is no such
    // file.
    for (const char* bad :
         {"", "index.html", "/img", "/img/../index.html", "//index.html", "/img\\a.png", "/a:b", "/missing.js"})
        EXPECT_FALSE(resolve_static_file(root, bad)) << bad;
    // An empty or absent root gives an empty result, not an exception.
    EXPECT_FALSE(resolve_static_file(fs::path(), "/index.html"));
    EXPECT_FALSE(resolve_static_file(tmp.path() / "absent", "/index.html"));
}

}  // namespace
}  // namespace ritmora
