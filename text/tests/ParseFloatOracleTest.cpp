// ParseFloat against glibc's strtold_l in the C locale, which rounds any
// decimal text correctly, over generated texts from a fixed seed. Linux only.
#include "text/NumberText.h"
#include "text/tests/ExactDecimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <locale.h>
#include <optional>
#include <random>
#include <stdlib.h>
#include <string>

namespace {

using namespace text;

constexpr int kMinExponent = -16445;  // long double = m x 2^e, e >= this
constexpr int kMaxExponent = 16320;

// none: the text overflows.
std::optional<long double> Oracle(const std::string& text) {
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", locale_t{});
    char* end = nullptr;
    const long double value = strtold_l(text.c_str(), &end, classic);
    EXPECT_EQ(end, text.c_str() + text.size()) << text.substr(0, 80);
    if (std::isinf(value)) return std::nullopt;
    return value;
}

std::optional<long double> Ours(const std::string& text) {
    try {
        return ParseFloat(text, '.');
    } catch (const ConvertError&) {
        return std::nullopt;
    }
}

std::string Shown(const std::string& text) {
    if (text.size() <= 120) return text;
    return text.substr(0, 60) + "...(" + std::to_string(text.size()) + " chars)..." + text.substr(text.size() - 40);
}

void ExpectAgrees(const std::string& text, const std::string& why) {
    const std::optional<long double> expected = Oracle(text);
    const std::optional<long double> got = Ours(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << why << ": " << Shown(text);
    if (!expected) return;
    EXPECT_TRUE(*got == *expected && std::signbit(*got) == std::signbit(*expected))
        << why << ": " << Shown(text) << "\n got " << *got << ", want " << *expected;
}

class Generator {
public:
    std::uint64_t Below(std::uint64_t n) { return engine_() % n; }
    std::int64_t Between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(high - low + 1)));
    }
    std::uint64_t Bits() { return engine_(); }

    std::string Digits(std::size_t count) {
        std::string digits;
        for (std::size_t i = 0; i < count; ++i) digits += static_cast<char>('0' + Below(10));
        if (Below(4) == 0) digits.back() = '0';  // trailing zeros too
        return digits;
    }

    // digits with the point somewhere in them (or not at all), a random sign
    // and the exponent chosen so the value is about 10^magnitude.
    std::string Text(std::size_t count, std::int64_t magnitude) {
        std::string digits = Digits(count);
        const std::size_t point = Below(count + 1);
        const std::int64_t exponent = magnitude - static_cast<std::int64_t>(point);
        std::string text = Below(2) == 0 ? "-" : "";
        text += digits.substr(0, point) + (Below(3) == 0 ? "" : ".") + digits.substr(point);
        return text + "e" + std::to_string(exponent);
    }

    // A random finite long double as m x 2^e, e >= kMinExponent.
    std::pair<std::uint64_t, int> LongDouble() {
        const std::uint64_t top = std::uint64_t{1} << 63;
        switch (Below(3)) {
            case 0:  // anywhere in the normal range
                return {Bits() | top, static_cast<int>(Between(kMinExponent, kMaxExponent))};
            case 1:  // subnormal
                return {Bits() >> Between(1, 63), kMinExponent};
            default:  // the magnitudes people type
                return {Bits() | top, static_cast<int>(Between(-100, 0))};
        }
    }

private:
    std::mt19937_64 engine_{20261212};
};

TEST(ParseFloatOracle, ShortTexts) {
    Generator g;
    for (int i = 0; i < 20000; ++i) {
        const std::size_t count = g.Between(1, 20);
        const std::int64_t magnitude = i % 2 == 0 ? g.Between(-25, 25) : g.Between(-4960, 4940);
        ExpectAgrees(g.Text(count, magnitude), "short");
    }
}

TEST(ParseFloatOracle, LongTexts) {
    Generator g;
    for (int i = 0; i < 300; ++i) {
        const std::size_t count = 20 + (std::size_t{1} << g.Between(0, 12)) + g.Below(100);
        ExpectAgrees(g.Text(count, g.Between(-4960, 4940)), "long");
    }
}

TEST(ParseFloatOracle, NearTheEndsOfTheRange) {
    Generator g;
    for (int i = 0; i < 2000; ++i) {
        const std::size_t count = i % 4 == 0 ? g.Between(20, 200) : g.Between(1, 21);
        const std::int64_t magnitude = i % 2 == 0 ? g.Between(4931, 4934) : g.Between(-4952, -4930);
        ExpectAgrees(g.Text(count, magnitude), "range end");
    }
}

// digits x 10^exponent as a text.
std::string Scientific(const std::string& digits, long long exponent) {
    return digits + "e" + std::to_string(exponent);
}

// value = (2m + 1) x 2^(e - 1): halfway between m x 2^e and its successor.
void ExpectHalfwayAgrees(std::uint64_t m, int e, bool pastKeptDigits, const std::string& why) {
    const std::string tie = ExactDecimal(2 * TestUint128{m} + 1, e - 1);
    ExpectAgrees(tie, why + ": tie");
    ExpectAgrees(NudgeLastDigit(tie, +1), why + ": tie +1");
    ExpectAgrees(NudgeLastDigit(tie, -1), why + ": tie -1");
    if (!pastKeptDigits) return;
    // Longer than the 12000 digits ParseFloat keeps: the dropped ones decide.
    const std::size_t mark = tie.find('e');
    const std::string digits = tie.substr(0, mark);
    const long long exponent = std::stoll(tie.substr(mark + 1));
    const std::string zeros(13000, '0');
    ExpectAgrees(Scientific(digits + zeros, exponent - 13000), why + ": tie with many zeros");
    ExpectAgrees(Scientific(digits + zeros + "1", exponent - 13001), why + ": tie +1 far past the kept digits");
    ExpectAgrees(Scientific(NudgeLastDigit(tie, -1).substr(0, mark) + std::string(13000, '9'), exponent - 13000),
                 why + ": tie -1 followed by many nines");
}

TEST(ParseFloatOracle, Halfways) {
    Generator g;
    for (int i = 0; i < 300; ++i) {
        const auto [m, e] = g.LongDouble();
        ExpectHalfwayAgrees(m, e, i % 10 == 0, "random");
    }
}

TEST(ParseFloatOracle, HalfwaysWhereTheUnitChanges) {
    const std::uint64_t top = std::uint64_t{1} << 63, all = ~std::uint64_t{0};
    const struct {
        std::uint64_t m;
        int e;
        const char* why;
    } cases[] = {
        {0, kMinExponent, "above 0"},
        {1, kMinExponent, "above the smallest subnormal"},
        {top - 1, kMinExponent, "above the largest subnormal"},
        {top, kMinExponent, "above LDBL_MIN"},
        {top, kMinExponent + 1, "above 2 x LDBL_MIN, where the unit first doubles"},
        {all, kMaxExponent, "above LDBL_MAX: the overflow boundary"},
        {all - 1, kMaxExponent, "below LDBL_MAX"},
        {top, kMaxExponent, "above the lowest of the top binade"},
        {all, -64, "below 1"},
        {top, -63, "above 1"},
        {all, 0, "below 2^64"},
    };
    for (const auto& c : cases) ExpectHalfwayAgrees(c.m, c.e, true, c.why);
}

}  // namespace
