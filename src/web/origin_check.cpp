/*
 * Decides whether a command request may run by comparing origins as text. Both sides of each
 * comparison pass through canonical_origin first, so case, a default port or one final slash
 * cannot make equal origins differ. Whatever it cannot parse becomes nullopt, which matches
 * nothing.
 */
#include "web/origin_check.h"

#include <algorithm>
#include <cctype>

namespace ritmora {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Leaving out "/", "?" and "@" is what makes canonical_origin refuse paths, queries and user info.
bool host_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

std::optional<std::string> canonical_origin(std::string_view origin) {
    const std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string scheme = lower(origin.substr(0, sep));
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }) ||
        !std::isalpha(static_cast<unsigned char>(scheme[0])))
        return std::nullopt;
    std::string_view rest = origin.substr(sep + 3);
    // Only one slash is removed; a second one stays in the rest and fails the checks below.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // The host: a bracketed IPv6 literal or a name; then an optional port.
    std::string host;
    std::string_view after;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        const std::string_view inner = rest.substr(1, close - 1);
        if (!std::all_of(inner.begin(), inner.end(),
                         [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }))
            return std::nullopt;
        host = "[" + lower(inner) + "]";
        after = rest.substr(close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), host_char)) return std::nullopt;
        host = lower(name);
        after = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    }
    std::string port;
    if (!after.empty()) {
        // `after` still holds the colon, so 2 to 6 characters mean one to five digits, which also
        // keeps std::stol from overflowing.
        if (after.front() != ':' || after.size() < 2 || after.size() > 6) return std::nullopt;
        const std::string_view digits = after.substr(1);
        if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        const long value = std::stol(std::string(digits));
        if (value < 1 || value > 65535) return std::nullopt;
        // Writing the number back removes leading zeros: ":00080" becomes "80" and can then match
        // the default port.
        port = std::to_string(value);
    }
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

bool command_origin_allowed(const std::optional<std::string>& origin, const std::optional<std::string>& host,
                            const std::vector<std::string>& allowed) {
    if (!origin) return true;
    const std::optional<std::string> from = canonical_origin(*origin);
    if (!from) return false;
    if (host) {
        const std::optional<std::string> own = canonical_origin("http://" + *host);
        // A missing, malformed or different Host does not refuse the request; the operator's list
        // is still tried.
        if (own && *own == *from) return true;
    }
    return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
        const std::optional<std::string> extra = canonical_origin(a);
        return extra && *extra == *from;
    });
}

}  // namespace ritmora
