// Decimal -> x87 extended conversion, correctly rounded, without the C
// library: the same code and the same results on every platform, whatever
// the locale and the x87 control word.
//
// Units: value = (negative ? -1 : 1) x 0.<digits> x 10^exponent, digits
// being ASCII '0'..'9' (leading and trailing zeros allowed, empty is 0).
//
// Precision: the result is the value rounded once to long double (64-bit
// significand, 15-bit exponent), halves to even, as strtold rounds in the
// default rounding mode. Below LDBL_MIN the result is the correctly rounded
// subnormal, down to ±0; underflow is not an error. A value that rounds
// past LDBL_MAX throws std::overflow_error. No floating-point arithmetic is
// done, so no floating-point flag is raised.
//
// Domain: any exponent and any number of digits; exact for all of them.
//
// Cost: a text of up to 19 significant digits scaled by 10^-18..10^19 (the
// texts people type) takes a few 128-bit integer operations, ~20 ns. Others
// take big-integer arithmetic, once overflow and underflow are told from the
// exponent alone: a long text is first rounded from its leading 40 digits,
// a few us; only one within ~10^-20 relative of a halfway between two long
// doubles needs all its n digits, O(n^2 + s^2) for the power of ten 10^s
// that scales them: ~1 ms for 12000 digits.
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

long double DecimalToLongDouble(bool negative, std::string_view digits, std::int64_t exponent);

}  // namespace text
