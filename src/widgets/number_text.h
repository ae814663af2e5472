#pragma once
// Numbers typed into entries, and numbers shown in them.
// Thread contract: plain value code, any thread.

#include <cstdint>
#include <optional>

#include <QString>

namespace ritmora {

// A decimal number with an optional sign, fraction and exponent ("-1.5", ".5", "2e3"), blanks
// around it ignored. Nothing for any other text, and for a number too large to be finite.
std::optional<double> parse_number(const QString& text);

// A whole decimal number with an optional sign ("8000", "+80", "-1"), blanks around it ignored.
// Nothing for any other text ("80.0", "8 000", "0x50") and for one beyond 64 bits.
std::optional<std::int64_t> parse_whole(const QString& text);

// 60.0 as "60", 60.5 as "60.5": a whole number without a point, any other in its shortest
// decimal form that reads back exactly.
QString short_number_text(double v);

// The shortest text that reads back exactly, always with a fraction (20.0 as "20.0").
QString fraction_number_text(double v);

}  // namespace ritmora
