#include "text/NumberText.h"

#include "text/DecimalToBinary.h"
#include "text/Unicode.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace text {

namespace {

std::string EncodeUtf8(char32_t c) {
    if (!text::IsScalarValue(c)) throw std::invalid_argument("decimal separator is not a Unicode scalar value");
    std::string out;
    text::AppendUtf8(out, c);
    return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- formatting ----

// value = d.ddd... x 10^exponent, no trailing zeros in digits.
struct RoundedDecimal {
    std::string digits;
    int exponent = 0;
};

RoundedDecimal RoundTo15Digits(double magnitude) {
    // Scientific with 14 decimals rounds the exact binary value correctly,
    // as printf's "%.14e" would, without a locale and at a fraction of its cost.
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer - 1, magnitude, std::chars_format::scientific, 14).ptr;
    *end = '\0';
    RoundedDecimal d;
    const char* p = buffer;
    for (; *p != 'e' && *p != '\0'; ++p) {
        if (IsDigit(*p)) d.digits += *p;
    }
    d.exponent = *p == 'e' ? std::atoi(p + 1) : 0;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

std::string FixedText(const RoundedDecimal& d, const std::string& separator) {
    if (d.exponent < 0) return "0" + separator + std::string(-d.exponent - 1, '0') + d.digits;
    const std::size_t integerLength = static_cast<std::size_t>(d.exponent) + 1;
    if (d.digits.size() <= integerLength) return d.digits + std::string(integerLength - d.digits.size(), '0');
    return d.digits.substr(0, integerLength) + separator + d.digits.substr(integerLength);
}

std::string ScientificText(const RoundedDecimal& d, const std::string& separator) {
    std::string out(1, d.digits[0]);
    if (d.digits.size() > 1) out += separator + d.digits.substr(1);
    return out + "E" + std::to_string(d.exponent);
}

// ---- parsing ----

// Any midpoint between two long doubles has at most ~11520 significant
// digits, so keeping 12000 and standing in a final '1' for any dropped
// nonzero digit rounds exactly as the full text would, at bounded cost.
constexpr std::size_t kMaxDigits = 12000;
// Longer than any text in memory, so a long run of digits can still bring a
// large exponent back into range, and the sum cannot overflow.
constexpr std::int64_t kExponentTextLimit = 1'000'000'000'000'000;

// value = 0.<digits> x 10^(pointPosition + exponent)
struct ParsedNumber {
    bool negative = false;
    std::string digits;
    bool droppedNonZero = false;
    std::int64_t pointPosition = 0;
    std::int64_t exponent = 0;
};

class Reader {
public:
    explicit Reader(std::string_view text) : rest_(text) {}
    bool Done() const { return rest_.empty(); }
    bool Take(std::string_view s) {
        if (!rest_.starts_with(s)) return false;
        rest_.remove_prefix(s.size());
        return true;
    }
    bool TakeDigit(char& digit) {
        if (rest_.empty() || !IsDigit(rest_.front())) return false;
        digit = rest_.front();
        rest_.remove_prefix(1);
        return true;
    }

private:
    std::string_view rest_;
};

bool ReadSign(Reader& reader) {
    if (reader.Take("-")) return true;
    reader.Take("+");
    return false;
}

void AddDigit(ParsedNumber& n, char digit, bool afterSeparator) {
    if (n.digits.empty() && digit == '0') {
        if (afterSeparator) --n.pointPosition;
        return;
    }
    if (!afterSeparator) ++n.pointPosition;
    if (n.digits.size() < kMaxDigits)
        n.digits += digit;
    else if (digit != '0')
        n.droppedNonZero = true;
}

// False when there is neither a digit nor the separator.
bool ReadMantissa(Reader& reader, std::string_view separator, ParsedNumber& n) {
    bool afterSeparator = false;
    bool any = false;
    for (;;) {
        char digit;
        if (reader.TakeDigit(digit))
            AddDigit(n, digit, afterSeparator);
        else if (!afterSeparator && reader.Take(separator))
            afterSeparator = true;
        else
            return any;
        any = true;
    }
}

// False when an exponent mark is not followed by digits.
bool ReadExponent(Reader& reader, std::int64_t& exponent) {
    if (!reader.Take("E") && !reader.Take("e")) return true;
    const bool negative = ReadSign(reader);
    char digit;
    bool any = false;
    std::int64_t value = 0;
    while (reader.TakeDigit(digit)) {
        value = std::min<std::int64_t>(value * 10 + (digit - '0'), kExponentTextLimit);
        any = true;
    }
    exponent = negative ? -value : value;
    return any;
}

bool ReadNumber(std::string_view body, std::string_view separator, ParsedNumber& n) {
    Reader reader(body);
    n.negative = ReadSign(reader);
    return ReadMantissa(reader, separator, n) && ReadExponent(reader, n.exponent) && reader.Done();
}

[[noreturn]] void ThrowInvalid(std::string_view text) {
    throw ConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

}  // namespace

std::string FormatGeneral(double value, char32_t decimalSeparator) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    const RoundedDecimal d = RoundTo15Digits(std::fabs(value));
    const std::string separator = EncodeUtf8(decimalSeparator);
    const bool fixed = d.exponent >= -4 && d.exponent <= 14;
    const std::string text = fixed ? FixedText(d, separator) : ScientificText(d, separator);
    return value < 0 ? "-" + text : text;
}

std::string FormatFixed(double value, int decimals, char32_t decimalSeparator) {
    if (!std::isfinite(value)) throw std::invalid_argument("FormatFixed: the value is not finite");
    if (decimals < 0 || decimals > 17) throw std::invalid_argument("FormatFixed: 0 to 17 decimals");
    // to_chars rounds the exact binary value, halves to even, like printf's
    // "%.*f" without a locale.
    char buffer[400];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr;
    std::string out(buffer, end);
    if (out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    const std::size_t point = out.find('.');
    if (point != std::string::npos && decimalSeparator != U'.') out.replace(point, 1, EncodeUtf8(decimalSeparator));
    return out;
}

long double ParseFloat(std::string_view text, char32_t decimalSeparator) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) ThrowInvalid(text);
    const std::size_t last = text.find_last_not_of(' ');
    ParsedNumber n;
    const std::string separator = EncodeUtf8(decimalSeparator);
    if (!ReadNumber(text.substr(first, last - first + 1), separator, n)) ThrowInvalid(text);
    if (n.droppedNonZero) n.digits += '1';
    try {
        return DecimalToLongDouble(n.negative, n.digits, n.pointPosition + n.exponent);
    } catch (const std::overflow_error&) {
        ThrowInvalid(text);
    }
}

int RoundHalfEven(double value) {
    // Infinities are caught here too, before they raise FE_INVALID below.
    if (!std::isfinite(value)) throw std::range_error("Invalid floating point operation");
    // Not std::round: mingw-w64's rounds 0.49999999999999994 up. The
    // fraction x - floor(x) is exact.
    const double below = std::floor(value);
    const double fraction = value - below;
    const bool up = fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0);
    const double rounded = up ? below + 1 : below;
    if (rounded < INT_MIN || rounded > INT_MAX) throw std::range_error("Invalid floating point operation");
    return static_cast<int>(rounded);
}

}  // namespace text
