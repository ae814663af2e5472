// The numbers of the settings entries: what counts as a number, and how values are shown.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/number_text.h"

namespace ritmora {
namespace {

using namespace number_text;

// Text that is no complete number gives nothing, and blanks at the ends are ignored. A number too
// small for a double, 1e-400, becomes 0, while one too large, 1e999, is refused, so no infinity
// comes out.
TEST(NumberText, DecimalNumbersWithSignFractionAndExponent) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"12", 12.0},
        {"-0.5", -0.5},
        {"+2.5", 2.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"2.5E-1", 0.25},
        {"  7  ", 7.0},
        {"\t-3e+2\n", -300.0},
        {"0", 0.0},
        {"-0", -0.0},
        {"1e-400", 0.0},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"1,5", std::nullopt},
        {"1 5", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"1e999", std::nullopt},
        {"12abc", std::nullopt},
        {"1_000", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_number(c.text), c.value) << '"' << c.text << '"';
    }
    // -0.0 equals 0.0, so the table's comparison cannot see a lost sign.
    EXPECT_TRUE(std::signbit(*parse_number("-0")));
}

// The base is ten even with a leading zero: "070" is 70, not 56. The largest 64-bit value passes
// and one more is refused instead of wrapping round. Digits outside ASCII are refused.
TEST(NumberText, WholeNumbers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"5000", 5000},
        {" 8080 ", 8080},
        {"+80", 80},
        {"-1", -1},
        {"0", 0},
        {"070", 70},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"80.0", std::nullopt},
        {"1e3", std::nullopt},
        {"80 80", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"+", std::nullopt},
        {"٥٠", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_whole(c.text), c.value) << '"' << c.text << '"';
}

// Halves go to the even neighbour in the whole form: 2.5 gives 2, 3.5 gives 4 and 12.5 gives 12.
// -0.4 rounds to "0" without a minus sign. 1e20 is beyond a 64-bit integer and is still written
// with all its digits. The fraction form adds ".0" to 5 but leaves 1e+20 as it is.
TEST(NumberText, ShownValues) {
    struct Case {
        double v;
        const char* fraction;
        const char* whole;
    } cases[] = {
        {0.0, "0.0", "0"},
        {5.0, "5.0", "5"},
        {2.5, "2.5", "2"},
        {3.5, "3.5", "4"},
        {12.5, "12.5", "12"},
        {13.5, "13.5", "14"},
        {-2.5, "-2.5", "-2"},
        {0.1, "0.1", "0"},
        {-0.4, "-0.4", "0"},
        {99.99, "99.99", "100"},
        {1e20, "1e+20", "100000000000000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with_fraction(c.v), c.fraction) << c.v;
        EXPECT_EQ(rounded(c.v), c.whole) << c.v;
    }
}

}  // namespace
}  // namespace ritmora
