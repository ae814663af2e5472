/*
 * Reads numbers out of typed text and formats numbers for display. Both parsers trim blanks, check
 * the form of the text by hand, and leave the conversion to std::from_chars, which does not depend
 * on the locale. The check by hand is needed because from_chars accepts words such as "inf",
 * refuses a leading plus, and stops quietly at the first character it cannot use.
 */
#include "settings/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "config/config.h"

namespace ritmora::number_text {

namespace {

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

bool digit(char ch) { return ch >= '0' && ch <= '9'; }

// Length of the run of digits at `at`.
std::size_t digits_at(std::string_view t, std::size_t at) {
    // Gives 0 when `at` is the end of the text, so callers need no check of their own after a sign
    // or a point.
    std::size_t n = 0;
    while (at + n < t.size() && digit(t[at + n])) ++n;
    return n;
}

}  // namespace

bool is_blank(std::string_view text) { return trimmed(text).empty(); }

std::optional<double> parse_number(std::string_view text) {
    std::string_view t = trimmed(text);
    std::size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // The number without its sign: from_chars refuses "+", and the sign is put back at the end.
    const std::size_t body = i;
    const std::size_t whole = digits_at(t, i);
    i += whole;
    std::size_t frac = 0;
    if (i < t.size() && t[i] == '.') {
        frac = digits_at(t, i + 1);
        i += 1 + frac;
    }
    // A point or sign alone is no number, but digits on one side of the point are enough: "5." has
    // whole 1 and frac 0, ".5" the reverse.
    if (whole + frac == 0) return std::nullopt;
    long long exp_value = 0;  // clamped: only its sign and rough size matter below
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        std::size_t j = i + 1;
        bool exp_neg = false;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) exp_neg = t[j++] == '-';
        const std::size_t exp = digits_at(t, j);
        // "1e" and "1e+" are refused rather than read as 1.
        if (exp == 0) return std::nullopt;
        // Clamping at every digit keeps a long exponent from overflowing.
        for (std::size_t k = j; k < j + exp; ++k) exp_value = std::min(exp_value * 10 + (t[k] - '0'), 1000000LL);
        if (exp_neg) exp_value = -exp_value;
        i = j + exp;
    }
    if (i != t.size()) return std::nullopt;
    double v = 0.0;
    const std::string_view num = t.substr(body);
    auto res = std::from_chars(num.data(), num.data() + num.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the largest double there is no value to store; below the smallest it is zero.
        std::string d = std::string(t.substr(body, whole)) + std::string(frac ? t.substr(body + whole + 1, frac) : "");
        // A zero such as "0e999" converts without a range error, so some digit here is not '0' and
        // the search succeeds.
        const std::size_t first = d.find_first_not_of('0');
        // The position of the leading digit relative to the point, plus the exponent, tells too
        // large from too small. "1e400" gives 1 - 0 + 400 = 401, so there is no value; "0.01e-400"
        // has digits "001", giving 1 - 2 - 400 = -401, so the result is zero.
        const long long order = static_cast<long long>(whole) - static_cast<long long>(first) + exp_value;
        if (order > 0) return std::nullopt;
        v = 0.0;
    } else if (res.ec != std::errc() || res.ptr != num.data() + num.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

std::optional<std::int64_t> parse_whole(std::string_view text) {
    std::string_view t = trimmed(text);
    bool neg = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || digits_at(t, 0) != t.size()) return std::nullopt;
    // The minus is converted along with the digits, because the lowest 64-bit value has no
    // positive counterpart: "-9223372036854775808" fits, the same digits without the sign do not.
    std::string s = (neg ? "-" : "") + std::string(t);
    std::int64_t v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string with_fraction(double v) { return format_double(v); }

std::string rounded(double v) {
    if (!std::isfinite(v)) return "0";
    const double r = std::nearbyint(v);  // the default rounding mode: ties to even
    // The largest double has 309 digits before the point, so the text, a sign and the terminator
    // fit.
    char buf[400];
    // -0.0 compares equal to 0.0, so -0.3, which rounds to -0.0, is shown as "0" and not "-0".
    std::snprintf(buf, sizeof buf, "%.0f", r == 0.0 ? 0.0 : r);
    return buf;
}

}  // namespace ritmora::number_text
