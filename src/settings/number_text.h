#pragma once
// Numbers between the settings entries and the configuration: what a text holds and how a value
// is shown.
// Thread contract: pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ritmora::number_text {

// The text holds nothing but blanks (or nothing at all).
bool is_blank(std::string_view text);
// A decimal number with an optional sign, fraction and exponent, blanks around it ignored
// ("12", "-0.5", ".5", "5.", "1e3", " +2.5E-1 "). Nothing for any other text and for a number
// too large to hold.
std::optional<double> parse_number(std::string_view text);
// A whole decimal number with an optional sign, blanks around it ignored; nothing for any other
// text and for a number beyond 64 bits.
std::optional<std::int64_t> parse_whole(std::string_view text);

// The shortest decimal text of v, always with a fraction (0 shows as "0.0").
std::string with_fraction(double v);
// v rounded to a whole number, ties to even (12.5 shows as "12").
std::string rounded(double v);

}  // namespace ritmora::number_text
