#pragma once
// The operations of the preset editor on its working copy that need no widget: the parameter
// keys, names that are free, renaming an entry where it stands.
// Thread contract: plain value code, any thread.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "config/config.h"

namespace ritmora::preset_names {

// The five parameters in the order of the editor's entries (that of TEMPO_PRESET_FIELDS).
inline constexpr std::array<const char*, TEMPO_PRESET_FIELDS.size()> KEYS = [] {
    std::array<const char*, TEMPO_PRESET_FIELDS.size()> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = TEMPO_PRESET_FIELDS[i].key;
    return keys;
}();

// The name of a built-in preset.
bool is_factory(const std::string& name);

// The names of a presets object in order; nothing for a value that is no object.
std::vector<std::string> names(const Json& presets);

// `base` when it is free, else `base` and " 2", " 3", ... whichever comes first free.
std::string free_name(const Json& presets, const std::string& base);

// Gives the entry `from` the name `to`, keeping its place in the order. `to` must be free.
void rename(Json& presets, const std::string& from, const std::string& to);

}  // namespace ritmora::preset_names
