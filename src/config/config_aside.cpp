// Setting an unreadable configuration file aside, so the first save does not destroy it.
#include <ctime>
#include <string>
#include <system_error>

#include "config/config.h"

namespace ritmora {

namespace fs = std::filesystem;

namespace {

std::string stamp(double when) {
    // Fractions of a second are cut off, so two calls within one second give the same text and the
    // caller's numbering has to separate them.
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

std::optional<fs::path> move_aside_config(const fs::path& file, double when, std::string* error) {
    const fs::path base = file.string() + ".broken-" + stamp(when);
    std::error_code ec;
    fs::path target = base;
    // Symlinks are not followed, so a dangling link counts as taken. A status that cannot be read
    // counts as taken too, and the limit on n then ends the search.
    for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
        if (n > 1000) {
            if (error) *error = "too many earlier copies named " + base.string();
            return std::nullopt;
        }
        target = base.string() + "-" + std::to_string(n);
    }
    // On POSIX a rename silently replaces an existing target, hence the search above.
    fs::rename(file, target, ec);
    if (ec) {
        if (error) *error = "cannot move " + file.string() + " to " + target.string() + ": " + ec.message();
        return std::nullopt;
    }
    return target;
}

}  // namespace ritmora
