#include "widgets/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "config/config.h"

namespace ritmora {

namespace {

// The trimmed text as ASCII, or nothing when it holds any other character.
std::optional<std::string> ascii_trimmed(const QString& text) {
    const QString t = text.trimmed();
    std::string out;
    out.reserve(static_cast<std::size_t>(t.size()));
    for (QChar c : t) {
        if (c.unicode() >= 0x80) return std::nullopt;
        out += static_cast<char>(c.unicode());
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index just past a run of digits starting at i.
std::size_t skip_digits(const std::string& s, std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool is_decimal(const std::string& s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t int_end = skip_digits(s, i);
    bool digits = int_end > i;
    i = int_end;
    if (i < s.size() && s[i] == '.') {
        const std::size_t frac_end = skip_digits(s, i + 1);
        digits = digits || frac_end > i + 1;
        i = frac_end;
    }
    if (!digits) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        const std::size_t exp_end = skip_digits(s, j);
        if (exp_end == j) return false;
        i = exp_end;
    }
    return i == s.size();
}

// The power of ten of the first significant digit of a decimal text (1 for "12", -3 for
// "0.001", 399 for "1e399"), for a text that holds one; the exponent saturates.
long decimal_order(const std::string& s) {
    const std::size_t e = s.find_first_of("eE");
    const std::string mant = s.substr(0, e);
    long exp = 0;
    if (e != std::string::npos) {
        std::size_t i = e + 1;
        const bool neg = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        for (; i < s.size(); ++i) exp = std::min(exp * 10 + (s[i] - '0'), 1000000L);
        if (neg) exp = -exp;
    }
    const std::size_t dot = mant.find('.');
    const std::string int_part = mant.substr(0, dot);
    const long int_digits = static_cast<long>(std::count_if(int_part.begin(), int_part.end(), is_digit));
    long k = 0;  // index among the mantissa's digits
    for (char c : mant) {
        if (!is_digit(c)) continue;
        if (c != '0') return int_digits - k - 1 + exp;
        ++k;
    }
    return 0;
}

}  // namespace

std::optional<double> parse_number(const QString& text) {
    auto s = ascii_trimmed(text);
    if (!s || !is_decimal(*s)) return std::nullopt;
    const bool negative = (*s)[0] == '-';
    // from_chars takes no leading '+'.
    const char* first = s->data() + ((*s)[0] == '+' ? 1 : 0);
    const char* last = s->data() + s->size();
    double v = 0.0;
    auto res = std::from_chars(first, last, v);
    if (res.ec == std::errc::result_out_of_range) {
        // Too small reads as zero, too large is no usable number.
        if (decimal_order(*s) > 0) return std::nullopt;
        return negative ? -0.0 : 0.0;
    }
    if (res.ec != std::errc() || res.ptr != last || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_whole(const QString& text) {
    auto s = ascii_trimmed(text);
    if (!s || s->empty()) return std::nullopt;
    const char* first = s->data() + ((*s)[0] == '+' ? 1 : 0);
    const char* last = s->data() + s->size();
    if (first == last || !(is_digit(*first) || (*first == '-' && first + 1 < last && is_digit(first[1]))))
        return std::nullopt;
    std::int64_t v = 0;
    auto res = std::from_chars(first, last, v);
    if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
    return v;
}

QString fraction_number_text(double v) { return QString::fromStdString(format_double(v)); }

QString short_number_text(double v) {
    QString t = fraction_number_text(v);
    if (t.endsWith(QLatin1String(".0"))) t.chop(2);
    return t;
}

}  // namespace ritmora
