#pragma once
// The JSON state snapshot of the web remote, built from a RemoteState copy.
// Thread contract: pure functions, any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "web/remote_app.h"

namespace ritmora {

using WebJson = nlohmann::ordered_json;

// The snapshot object at instant `now` (wall-clock s). Never throws on odd values: lists are
// cut to the newest REMOTE_ODF_ENTRIES and to equal lengths, non-finite numbers become 0 (null
// for bpm).
WebJson state_to_json(const RemoteState& s, double now);

// Single-line JSON text; invalid UTF-8 in names is replaced, never thrown on.
std::string dump_state(const WebJson& state);

}  // namespace ritmora
