// Any bytes as the configuration file: loading never fails, and a file that loaded is saved and
// read back with nothing lost or changed, the second save byte for byte the first.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace fs = std::filesystem;
using namespace ritmora;

namespace {

fs::path scratch() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "ritmora-config-fuzz.XXXXXX").string();
        const char* d = ::mkdtemp(tmpl.data());
        if (!d) std::abort();
        return fs::path(d);
    }();
    return dir;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratch() / "ritmora.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string why;
    const Config first = load_config(file, &why);
    if (!why.empty()) {
        if (!(first == Config{})) std::abort();  // an unreadable file gives exactly the defaults
        return 0;
    }
    if (!save_config(first, file)) std::abort();
    const std::string text1 = read_all(file);
    std::string why2;
    const Config second = load_config(file, &why2);
    if (!why2.empty()) std::abort();       // what was saved reads back
    if (!(second == first)) std::abort();  // nothing lost, nothing changed
    if (!save_config(second, file)) std::abort();
    if (read_all(file) != text1) std::abort();
    for (unsigned char c : text1)
        if (c >= 0x80) std::abort();  // the file is pure ASCII
    return 0;
}
