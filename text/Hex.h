// Hexadecimal digits, as GUIDs and JSON's \u escapes spell them.
#pragma once

namespace text {

// The digits of 0 to 15, in lower and in upper case.
inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The value of one hex digit of either case; -1 for any other character.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static_assert(HexValue('0') == 0 && HexValue('9') == 9 && HexValue('a') == 10 && HexValue('F') == 15);
static_assert(HexValue('g') == -1 && HexValue('/') == -1 && HexValue(':') == -1 && HexValue('@') == -1);

}  // namespace text
