// Feeds arbitrary bytes to ParseFloat and checks it against glibc's
// strtold_l, which rounds any decimal text correctly: every text ParseFloat
// accepts reads the same there, and every plain decimal text strtold_l reads
// whole is accepted. The same bytes, read as digits and an exponent, check
// DecimalToLongDouble directly. Every double seen must also survive
// FormatGeneral -> ParseFloat -> FormatGeneral unchanged.
#include "text/DecimalToBinary.h"
#include "text/NumberText.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <string_view>

namespace {

// 15 digits of the largest doubles round above DBL_MAX, so their text
// reads back as a long double that no double holds.
bool AboveDoubleRange(long double value) { return std::fabs(value) > static_cast<long double>(DBL_MAX); }

[[noreturn]] void Fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(std::min<std::size_t>(text.size(), 300)), text.data());
    std::abort();
}

void CheckRoundTrip(double value, char32_t separator) {
    if (!std::isfinite(value)) return;
    const std::string first = text::FormatGeneral(value, separator);
    const long double readBack = text::ParseFloat(first, separator);
    if (AboveDoubleRange(readBack)) return;
    const std::string second = text::FormatGeneral(static_cast<double>(readBack), separator);
    if (first != second) {
        std::fprintf(stderr, "round trip of %a: '%s' became '%s'\n", value, first.c_str(), second.c_str());
        std::abort();
    }
}

// The whole text read by strtold_l; none when it stops early. Infinity for
// an overflow.
std::optional<long double> Oracle(const std::string& text) {
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", locale_t{});
    char* end = nullptr;
    const long double value = strtold_l(text.c_str(), &end, classic);
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

bool Same(long double a, long double b) { return a == b && std::signbit(a) == std::signbit(b); }

// The text without its spaces around, with '.' for the separator; none for
// a text strtold_l would read differently (other characters in it).
std::optional<std::string> PlainDecimal(std::string_view text, char32_t separator) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::string();
    std::string plain(text.substr(first, text.find_last_not_of(' ') - first + 1));
    for (char& c : plain) {
        if (c == static_cast<char>(separator))
            c = '.';
        else if (c == '.' || std::strchr("0123456789+-eE", c) == nullptr || c == '\0')
            return std::nullopt;
    }
    return plain;
}

void CheckParse(std::string_view text, char32_t separator) {
    std::optional<long double> value;
    try {
        value = text::ParseFloat(text, separator);
        if (!AboveDoubleRange(*value)) CheckRoundTrip(static_cast<double>(*value), separator);
    } catch (const text::ConvertError&) {
        // Rejecting a text is a valid outcome; overflow is one.
    }
    const std::optional<std::string> plain = PlainDecimal(text, separator);
    if (!plain) {
        if (value) Fail("accepted a text with other characters", text);
        return;
    }
    const std::optional<long double> expected = Oracle(*plain);
    if (value && expected && !Same(*value, *expected)) Fail("differs from strtold_l", text);
    // Only "." or "-." alone is a number to ParseFloat and not to strtold_l.
    if (value && !expected && *value != 0) Fail("accepted what strtold_l does not read", text);
    if (!value && expected && !std::isinf(*expected)) Fail("rejected what strtold_l reads", text);
}

// The bytes as a sign, an exponent and digits, straight into the conversion.
void CheckDigits(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    const bool negative = data[0] & 1;
    const std::int64_t exponent = static_cast<std::int16_t>(data[1] | data[2] << 8) % 5200;
    std::string digits;
    for (std::size_t i = 3; i < size; ++i) digits += static_cast<char>('0' + data[i] % 10);
    std::optional<long double> value;
    try {
        value = text::DecimalToLongDouble(negative, digits, exponent);
    } catch (const std::overflow_error&) {
    }
    const std::string text = (negative ? "-0." : "0.") + digits + "0e" + std::to_string(exponent);
    const std::optional<long double> expected = Oracle(text);
    if (!expected) Fail("strtold_l does not read", text);
    if (value ? !Same(*value, *expected) : !std::isinf(*expected)) Fail("conversion differs from strtold_l", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    double bits = 0;
    if (size >= sizeof bits) std::memcpy(&bits, data, sizeof bits);
    for (char32_t separator : {U'.', U','}) {
        CheckParse(text, separator);
        if (size >= sizeof bits) CheckRoundTrip(bits, separator);
    }
    CheckDigits(data, size);
    return 0;
}
