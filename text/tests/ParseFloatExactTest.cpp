// Hand-picked texts whose correctly rounded long double is known exactly:
// ties and their neighbours at the ends of the range, where a conversion
// that is off by one unit or rounds a tie the wrong way shows.
#include "text/NumberText.h"
#include "text/tests/ExactDecimal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace text;

constexpr long double kTrueMin = std::numeric_limits<long double>::denorm_min();
constexpr TestUint128 kTwo64 = TestUint128{1} << 64;

struct ExactCase {
    std::string text;
    std::optional<long double> expected;  // none: overflow
    const char* why;
};

std::optional<long double> Parse(const std::string& text) {
    try {
        return ParseFloat(text, '.');
    } catch (const ConvertError&) {
        return std::nullopt;
    }
}

// Equal as values and in the sign of a zero.
bool SameLongDouble(long double a, long double b) { return a == b && std::signbit(a) == std::signbit(b); }

TEST(ParseFloatExact, TiesAndTheirNeighbours) {
    const std::string aboveZero = ExactDecimal(1, -16446);
    const std::string belowMin = ExactDecimal(kTwo64 - 1, -16446);
    const std::string aboveMax = ExactDecimal(2 * kTwo64 - 1, 16319);
    const std::string belowOne = ExactDecimal(2 * kTwo64 - 1, -65);
    const ExactCase cases[] = {
        {aboveZero, 0.0L, "tie between 0 and the smallest subnormal goes to even 0"},
        {NudgeLastDigit(aboveZero, +1), kTrueMin, "just above that tie"},
        {"-" + NudgeLastDigit(aboveZero, -1), -0.0L, "just below it, negative: -0"},
        {ExactDecimal(3, -16446), 2 * kTrueMin, "tie between 1 and 2 subnormal units goes up to even"},
        {ExactDecimal(5, -16446), 2 * kTrueMin, "tie between 2 and 3 units goes down to even"},
        {belowMin, LDBL_MIN, "tie between the largest subnormal and LDBL_MIN goes up to even"},
        {NudgeLastDigit(belowMin, -1), LDBL_MIN - kTrueMin, "just below it: the largest subnormal"},
        {aboveMax, std::nullopt, "tie above LDBL_MAX goes to even, past the range"},
        {NudgeLastDigit(aboveMax, -1), LDBL_MAX, "just below that tie"},
        {ExactDecimal(2 * kTwo64 - 3, 16319), LDBL_MAX - 0x1p16320L, "tie below LDBL_MAX goes down to even"},
        {belowOne, 1.0L, "tie below 1, where the unit halves, goes up to even"},
        {NudgeLastDigit(belowOne, -1), 1.0L - 0x1p-64L, "just below it"},
        {"0.0006090", 0x9fa54c55432873bdp-74L, "few digits over a power of ten: just above a halfway by the remainder"},
        {"1953125e19", 18626451492309570312.0L * 0x1p20L, "5^28 x 2^19, a tie among few digits, goes to even"},
        {"1e-4951", 0.0L, "below the tie above 0 by the exponent alone"},
        {"1.8e-4951", 0.0L, "below the tie above 0 (1.82e-4951)"},
        {"1.9e-4951", kTrueMin, "above the tie above 0"},
        {"0.1e4933", 1e4932L, "largest power of ten in range"},
        {"1e4933", std::nullopt, "smallest power of ten past the range"},
    };
    for (const ExactCase& c : cases) {
        const std::optional<long double> got = Parse(c.text);
        if (!c.expected) {
            EXPECT_FALSE(got) << c.why;
        } else {
            ASSERT_TRUE(got) << c.why;
            EXPECT_TRUE(SameLongDouble(*got, *c.expected)) << c.why << ": got " << *got;
        }
    }
}

}  // namespace
