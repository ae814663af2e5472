/*
 * Gives the test binaries their entry point, their scratch folders and their file access. main
 * builds the QApplication before GoogleTest runs anything, so a test body can create widgets at
 * once. Audio is loaded whole into memory as interleaved floats. Failure shows in two ways:
 * TempDir and read_audio throw, while audio_dir and read_text return something empty.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <QApplication>

namespace ritmora::test {

namespace fs = std::filesystem;

fs::path shared_dir() { return fs::path(RITMORA_SHARED_DIR); }

fs::path audio_dir() {
    fs::path d = shared_dir() / "audio";
    return fs::exists(d / "truth.csv") ? d : fs::path();
}

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() / ("ritmora-test-" + std::to_string(rd()));
        std::error_code ec;
        // False without an error when the name already exists, so a folder that was there before
        // is never adopted; another random name is tried instead.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

// Uses the error_code overloads throughout, because an exception leaving a destructor would end
// the process. Each folder gets its permissions back before the iterator steps into it.
TempDir::~TempDir() {
    std::error_code ec;
    // Restore write permission first, tests make folders read-only.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

AudioFile read_audio(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot read " + file.string() + ": " + sf_strerror(nullptr));
    AudioFile a;
    a.channels = info.channels;
    a.rate = info.samplerate;
    a.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    // Counts frames, not samples: 1000 stereo frames fill 2000 floats. If only 990 arrive, the
    // resize below cuts the vector to 1980.
    sf_count_t got = sf_readf_float(f, a.samples.data(), info.frames);
    sf_close(f);
    a.samples.resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));
    return a;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace ritmora::test

// One main for every test binary: a QApplication exists for the widget tests, on the offscreen
// platform unless the environment asks for another (set before test discovery runs the binary).
int main(int argc, char** argv) {
    // Has to come before QApplication, whose constructor picks the platform; the 0 keeps a value
    // that is already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
