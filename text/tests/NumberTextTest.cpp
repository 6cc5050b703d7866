#include "text/NumberText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace text;

constexpr char32_t kArabicSeparator = U'\u066B';
const std::string kArabicSeparatorUtf8 = "\xD9\xAB";

struct FormatCase {
    double value;
    char32_t separator;
    std::string expected;
    const char* why;
};

TEST(FormatGeneral, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    const FormatCase cases[] = {
        {0.0, '.', "0", "zero has no separator"},
        {-0.0, '.', "0", "negative zero loses its sign"},
        {0.0001, '.', "0.0001", "smallest fixed exponent"},
        {0.00009999999999999999, '.', "0.0001", "notation follows the rounded value"},
        {0.00001, '.', "1E-5", "one below the fixed range"},
        {0.000015, '.', "1.5E-5", "scientific with a fraction"},
        {999999999999999.0, '.', "999999999999999", "largest 15-digit integer"},
        {999999999999999.4, '.', "999999999999999", "rounds down, stays fixed"},
        {999999999999999.5, '.', "1E15", "rounds up into scientific"},
        {1e15, '.', "1E15", "smallest scientific exponent, no '+'"},
        {1e14, '.', "100000000000000", "trailing integer zeros are kept"},
        {123456.789, '.', "123456.789", "plain fixed"},
        {592635.64, ',', "592635,64", "comma separator"},
        {0.0001, ',', "0,0001", "comma in a leading-zero fraction"},
        {1.0 / 3.0, '.', "0.333333333333333", "cut at 15 significant digits"},
        {0.1 + 0.2, '.', "0.3", "binary noise rounds away"},
        {9007199254740992.0, '.', "9.00719925474099E15", "2^53 rounded to 15 digits"},
        {1.23456789012346e20, '.', "1.23456789012346E20", "full mantissa in scientific"},
        {-1.5, '.', "-1.5", "negative value"},
        {-1e-300, '.', "-1E-300", "negative exponent and value"},
        {5e-324, '.', "4.94065645841247E-324", "smallest subnormal"},
        {DBL_MAX, '.', "1.79769313486232E308", "largest double"},
        {1.5, kArabicSeparator, "1" + kArabicSeparatorUtf8 + "5", "separator written as UTF-8"},
        {1.5e-5, kArabicSeparator, "1" + kArabicSeparatorUtf8 + "5E-5", "UTF-8 separator in scientific"},
        {std::nan(""), '.', "NAN", "not a number"},
        {inf, '.', "INF", "positive infinity"},
        {-inf, '.', "-INF", "negative infinity"},
    };
    for (const FormatCase& c : cases) EXPECT_EQ(FormatGeneral(c.value, c.separator), c.expected) << c.why;
}

struct ParseCase {
    std::string text;
    char32_t separator;
    long double expected;
    const char* why;
};

// 1 + 2^-64 lies exactly halfway between two long doubles.
const std::string kHalfwayAboveOne = "1.0000000000000000000542101086242752217003726400434970855712890625";

TEST(FormatFixed, Table) {
    struct Case {
        double value;
        int decimals;
        char32_t separator;
        std::string expected;
        const char* why;
    } const cases[] = {
        {0.125, 2, '.', "0.12", "an exact half goes to the even digit"},
        {0.375, 2, '.', "0.38", "an exact half goes to the even digit, up"},
        {2.5, 0, '.', "2", "no decimals: no separator, half to even"},
        {1.005, 2, '.', "1.00", "the binary value lies below the half the text shows"},
        {6112000.5, 3, ',', "6112000,500", "trailing zeros kept to the digits asked"},
        {-12.34567, 4, '.', "-12.3457", "negative keeps its sign"},
        {-0.0004, 3, '.', "0.000", "a result of only zeros has no sign"},
        {-0.0, 0, ',', "0", "negative zero"},
        {1e20, 1, '.', "100000000000000000000.0", "large values in full"},
        {592635.64, 2, kArabicSeparator, "592635" + kArabicSeparatorUtf8 + "64", "multi-byte separator"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.value, c.decimals, c.separator), c.expected) << c.why;
    EXPECT_THROW(FormatFixed(std::numeric_limits<double>::quiet_NaN(), 2, '.'), std::invalid_argument);
    EXPECT_THROW(FormatFixed(1.0, 18, '.'), std::invalid_argument);
}

TEST(ParseFloat, ValidTexts) {
    const ParseCase cases[] = {
        {"1.5", '.', 1.5L, "plain"},
        {"  -1.5  ", '.', -1.5L, "spaces around, minus"},
        {"+2", '.', 2.0L, "plus sign"},
        {"1,5", ',', 1.5L, "comma separator"},
        {",5", ',', 0.5L, "no integer digits"},
        {"5.", '.', 5.0L, "no fraction digits"},
        {".", '.', 0.0L, "separator alone is zero"},
        {"-,", ',', 0.0L, "sign and separator alone is zero"},
        {"0001.2500", '.', 1.25L, "leading and trailing zeros"},
        {"1e3", '.', 1000.0L, "exponent"},
        {"1E+3", '.', 1000.0L, "capital E, plus sign"},
        {"1.5e-3", '.', 1.5e-3L, "negative exponent"},
        {"0.1", '.', 0.1L, "rounded to long double, not double"},
        {"1" + kArabicSeparatorUtf8 + "5", kArabicSeparator, 1.5L, "UTF-8 separator"},
        {"1.18973149535723176502e4932", '.', LDBL_MAX, "largest long double"},
        {"1e-5000", '.', 0.0L, "underflow is silently zero"},
        {"0e999999999999999999999", '.', 0.0L, "zero with a huge exponent"},
        {kHalfwayAboveOne, '.', 1.0L, "exact tie rounds to even"},
        {kHalfwayAboveOne + std::string(13000, '0') + "1", '.', 1.0L + LDBL_EPSILON,
         "nonzero digit past the kept ones breaks the tie"},
        {"0." + std::string(200000, '0') + "1e200001", '.', 1.0L, "long leading zeros offset by a large exponent"},
        {"1" + std::string(200000, '0') + "e-200000", '.', 1.0L,
         "long integer part offset by a large negative exponent"},
    };
    for (const ParseCase& c : cases) EXPECT_EQ(ParseFloat(c.text, c.separator), c.expected) << c.why;
}

TEST(ParseFloat, UnderflowGivesSubnormal) {
    const long double value = ParseFloat("1e-4940", '.');
    EXPECT_GT(value, 0.0L);
    EXPECT_LT(value, LDBL_MIN);
}

struct BadCase {
    std::string text;
    char32_t separator;
    const char* why;
};

TEST(ParseFloat, InvalidTextsThrowWithTheText) {
    const BadCase cases[] = {
        {"", '.', "empty"},
        {" ", '.', "spaces only"},
        {"+", '.', "sign only"},
        {"-", '.', "sign only"},
        {"e5", '.', "exponent without mantissa"},
        {"1e", '.', "exponent mark without digits"},
        {"1e+", '.', "exponent sign without digits"},
        {"1..2", '.', "two separators"},
        {"1,2", '.', "comma when '.' is the separator"},
        {"1.2", ',', "dot when ',' is the separator"},
        {"1.5", kArabicSeparator, "dot when U+066B is the separator"},
        {"1 2", '.', "space inside"},
        {"--1", '.', "two signs"},
        {"1e5.5", '.', "fractional exponent"},
        {"0x10", '.', "hexadecimal"},
        {"inf", '.', "infinity is not accepted"},
        {"nan", '.', "NaN is not accepted"},
        {"\t1", '.', "tab is not a space"},
        {"1\xC2\xA0", '.', "no-break space is not a space"},
        {"\xD9\xA1\xD9\xA2", '.', "non-ASCII digits"},
        {"1e5000", '.', "overflow"},
        {"-1e5000", '.', "negative overflow"},
        {"1e99999999999999999999", '.', "huge exponent text"},
    };
    for (const BadCase& c : cases) {
        try {
            ParseFloat(c.text, c.separator);
            ADD_FAILURE() << "accepted: " << c.why;
        } catch (const ConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + c.text + "' is not a valid floating point value") << c.why;
        }
    }
}

TEST(RoundHalfEven, HalvesGoToEven) {
    const struct {
        double value;
        int expected;
    } cases[] = {
        // The progress table.
        {0, 0},
        {12.5, 12},
        {25, 25},
        {37.5, 38},
        {50, 50},
        {62.5, 62},
        {75, 75},
        {87.5, 88},
        {-0.5, 0},
        {-2.5, -2},
        {-3.5, -4},
        {0.49999999999999994, 0},  // just below a half, where adding 0.5 goes wrong
        {2147483647.4, INT_MAX},
        {-2147483648.5, INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundHalfEven(c.value), c.expected) << c.value;
}

TEST(RoundHalfEven, NaNAndOutOfRangeThrow) {
    for (double value : {std::nan(""), 2147483647.5, -2147483649.0, HUGE_VAL}) {
        try {
            RoundHalfEven(value);
            ADD_FAILURE() << "accepted " << value;
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "Invalid floating point operation");
        }
    }
}

}  // namespace
