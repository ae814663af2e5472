#pragma once
// Which web pages may send commands: a browser names the page's origin in an Origin header, and
// only the remote's own page and the origins the operator lists may change anything.
// Thread contract: pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ritmora {

// "scheme://host[:port]" in canonical form: scheme and host in lower case, the scheme's default
// port (http 80, https 443) dropped, one final "/" allowed. Nothing when `origin` is not of that
// form (a path, a query, user info, an empty host, a bad port, "null").
std::optional<std::string> canonical_origin(std::string_view origin);

// Whether a command request may run. `origin` is its Origin header (absent for clients that are
// not browsers: they may), `host` its Host header (the page's own origin is "http://" + host),
// `allowed` the extra origins the operator lists.
bool command_origin_allowed(const std::optional<std::string>& origin, const std::optional<std::string>& host,
                            const std::vector<std::string>& allowed);

}  // namespace ritmora
