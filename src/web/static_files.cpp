/*
 * Finds the folder of the remote's page, maps a request path to a file in it and picks the content
 * type from the extension. A request path is checked twice: first as text, segment by segment,
 * then as a real location on disk after symlinks are followed. Failures come back as an empty path
 * or nullopt, since the file system calls here report through error codes instead of throwing.
 */
#include "web/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ritmora {

namespace fs = std::filesystem;

fs::path program_dir() {
#ifdef _WIN32
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // When the buffer is too small the call fills it and returns its full size, so only a
        // smaller n means the whole path fitted. Otherwise the buffer doubles, from 260 to 520 to
        // 1040 characters, and the call is repeated.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf).parent_path();
        }
        buf.resize(buf.size() * 2);
    }
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
#endif
}

fs::path locate_webui_dir(const fs::path& data_dir) {
    std::error_code ec;
    const fs::path dir = program_dir();
    // An unknown program folder stays empty here, because joining it with "webui" would give a
    // path relative to the working directory.
    const fs::path beside = dir.empty() ? fs::path() : dir / "webui";
    if (!beside.empty() && fs::is_directory(beside, ec)) return beside;
    if (!data_dir.empty() && fs::is_directory(data_dir / "webui", ec)) return data_dir / "webui";
    return beside.empty() ? data_dir / "webui" : beside;
}

namespace {

// True when `p` equals `root` or lies below it (both canonical).
bool is_within(const fs::path& root, const fs::path& p) {
    // Compares whole path components, not characters: /srv/webui contains /srv/webui/a.js but not
    // /srv/webui2/a.js, which a plain string prefix test would accept.
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> resolve_static_file(const fs::path& root, const std::string& request_path) {
    if (root.empty()) return std::nullopt;
    if (request_path.empty() || request_path.front() != '/') return std::nullopt;
    // On Windows a backslash separates folders and a colon marks a drive or a named stream, so
    // either could change the meaning of a segment after the split at "/". A NUL would cut the
    // name short in system calls.
    if (request_path.find('\\') != std::string::npos || request_path.find('\0') != std::string::npos ||
        request_path.find(':') != std::string::npos)
        return std::nullopt;

    // Walk the segments ourselves: only plain names, never "..", never a second leading "/".
    std::string_view rest(request_path);
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '/') return std::nullopt;
    fs::path rel;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
        // rest and the loop would not end.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty and "." segments are dropped, so "/img//./a.png" becomes img/a.png.
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") return std::nullopt;
        rel /= fs::path(std::string(seg));
    }
    if (rel.empty()) rel = "index.html";
    if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;

    std::error_code ec;
    // The root is resolved as well, because a root reached through a symlink would otherwise share
    // no prefix with the resolved file.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // canonical also fails for a path that does not exist, so a missing file ends here.
    const fs::path real = fs::canonical(real_root / rel, ec);
    if (ec || !is_within(real_root, real)) return std::nullopt;
    // Turns away folders: "/img" yields nothing, not a listing.
    if (!fs::is_regular_file(real, ec)) return std::nullopt;
    return real;
}

std::string content_type_for(const fs::path& file) {
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr std::array<Entry, 18> TYPES{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".map", "application/json"},
    }};
    // The extension includes its dot and starts at the last one: "A.PNG" gives ".png" after
    // lowering, and "x.tar.gz" gives ".gz", which is not in the table and falls through to the
    // generic binary type.
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& e : TYPES)
        if (e.ext == ext) return std::string(e.type);
    return "application/octet-stream";
}

}  // namespace ritmora
