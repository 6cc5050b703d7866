// Number <-> text conversions used for log lines and user input.
// Texts are UTF-8; the decimal separator is a Unicode code point taken
// from the locale, so it may be more than one byte long. A separator that
// is not a Unicode scalar value throws std::invalid_argument.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace text {

// Thrown by ParseFloat when a text is not a number.
class ConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 15 significant digits, trailing zeros dropped; fixed notation for decimal
// exponents -4..14, otherwise "d.dddE-x". Non-finite: "NAN", "INF", "-INF".
std::string FormatGeneral(double value, char32_t decimalSeparator);

// Fixed notation with decimals digits after the separator (none and no
// separator for 0), the exact binary value rounded, halves to even, as
// FormatGeneral rounds; a result of only zeros has no sign. Throws
// std::invalid_argument for a value that is not finite or decimals outside
// 0..17.
std::string FormatFixed(double value, int decimals, char32_t decimalSeparator);

// Accepts [spaces][sign]digits[sep digits][(E|e)[sign]digits][spaces];
// only decimalSeparator is accepted as the separator. The result is the
// decimal correctly rounded to long double. Throws ConvertError on bad
// syntax and on overflow; underflow gives 0 or a subnormal.
long double ParseFloat(std::string_view text, char32_t decimalSeparator);

// Nearest int, halves to even. Throws std::range_error for NaN or a result
// outside int's range.
int RoundHalfEven(double value);

}  // namespace text
