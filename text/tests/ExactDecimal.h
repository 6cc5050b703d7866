// Exact decimal texts of binary fractions, for tests of decimal -> binary
// conversion: plain decimal digit arithmetic, nothing shared with the code
// under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

__extension__ typedef unsigned __int128 TestUint128;

// multiplier x 2^binaryExponent as "DIGITSeN", exactly.
inline std::string ExactDecimal(TestUint128 multiplier, int binaryExponent) {
    constexpr std::uint32_t kBase = 1000000000;
    std::vector<std::uint32_t> limbs;  // base 10^9, least significant first
    for (; multiplier != 0; multiplier /= kBase) limbs.push_back(static_cast<std::uint32_t>(multiplier % kBase));
    auto multiply = [&limbs](std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (std::uint32_t& limb : limbs) {
            carry += std::uint64_t{limb} * factor;
            limb = static_cast<std::uint32_t>(carry % kBase);
            carry /= kBase;
        }
        for (; carry != 0; carry /= kBase) limbs.push_back(static_cast<std::uint32_t>(carry % kBase));
    };
    // m x 2^-p = m x 5^p x 10^-p
    const bool down = binaryExponent < 0;
    int count = down ? -binaryExponent : binaryExponent;
    const int step = down ? 13 : 30;  // 5^13 and 2^30 fit 32 bits
    const std::uint32_t factor = down ? 1220703125 : 1u << 30;
    for (; count >= step; count -= step) multiply(factor);
    for (; count > 0; --count) multiply(down ? 5 : 2);

    std::string digits = limbs.empty() ? "0" : std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(limbs[i]);
        digits += std::string(9 - part.size(), '0') + part;
    }
    return digits + "e" + std::to_string(down ? binaryExponent : 0);
}

// The same text with its last digit one higher or lower (delta +1 or -1).
inline std::string NudgeLastDigit(std::string text, int delta) {
    std::size_t i = text.find('e');
    while (i-- > 0) {
        char& c = text[i];
        if (delta > 0 && c != '9') return ++c, text;
        if (delta < 0 && c != '0') return --c, text;
        c = delta > 0 ? '0' : '9';
    }
    return "1" + text;  // 99..9 + 1
}
