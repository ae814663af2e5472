#pragma once
// Files of the remote-control page: where the folder is, which file a request names, its type.
// Thread contract: pure functions of the file system, any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace ritmora {

// The "webui" folder next to the program, else the one in `data_dir` (the installed data
// directory), else the first of them (so its files answer 404).
std::filesystem::path locate_webui_dir(const std::filesystem::path& data_dir = {});

// The folder that holds the running program, or empty when it cannot be found.
std::filesystem::path program_dir();

// The regular file that a decoded request path ("/", "/app.js", "/img/a.png") names inside
// `root`, or nothing. Nothing for absolute paths, ".." segments, backslashes, NUL bytes and
// for any file whose real location (after symlinks) lies outside `root`. "/" names index.html.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         const std::string& request_path);

// The content type for a file name, by its extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace ritmora
