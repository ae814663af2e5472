#pragma once
// Helpers shared by the test binaries.

#include <filesystem>
#include <string>
#include <vector>

namespace ritmora::test {

// ../shared next to the project, where the audio clips live.
std::filesystem::path shared_dir();
// The folder of the clips with known tempo, or empty when it is not there.
std::filesystem::path audio_dir();

// A fresh temporary directory, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct AudioFile {
    std::vector<float> samples;  // interleaved
    int channels = 0;
    int rate = 0;
    long frames() const { return channels ? static_cast<long>(samples.size()) / channels : 0; }
};

// Reads any file libsndfile reads; throws std::runtime_error on failure.
AudioFile read_audio(const std::filesystem::path& file);

// Sanitizer builds run several times slower: timing checks allow for that.
constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);

}  // namespace ritmora::test
