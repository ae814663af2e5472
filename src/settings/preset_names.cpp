/*
 * Lists, looks up and renames the entries of a JSON object keyed by preset name, keeping no state
 * of its own.
 */
#include "settings/preset_names.h"

namespace ritmora::preset_names {

bool is_factory(const std::string& name) { return DEFAULT_PRESETS.contains(name); }

std::vector<std::string> names(const Json& presets) {
    std::vector<std::string> out;
    if (!presets.is_object()) return out;
    for (auto it = presets.begin(); it != presets.end(); ++it) out.push_back(it.key());
    return out;
}

std::string free_name(const Json& presets, const std::string& base) {
    if (!presets.contains(base)) return base;
    for (long n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!presets.contains(candidate)) return candidate;
    }
}

void rename(Json& presets, const std::string& from, const std::string& to) {
    // Filling a second object in iteration order keeps the entry's place. The values are moved
    // out, so `presets` is hollow until the assignment at the end.
    Json renamed = Json::object();
    for (auto it = presets.begin(); it != presets.end(); ++it)
        renamed[it.key() == from ? to : it.key()] = std::move(it.value());
    presets = std::move(renamed);
}

}  // namespace ritmora::preset_names
