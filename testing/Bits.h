// Doubles compared by their bits: the conversion is exact to the last bit,
// and -0.0, NaN payloads and subnormals must pass every path unchanged, which
// == on doubles cannot tell.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

namespace testbits {

inline std::uint64_t Bits(double d) { return std::bit_cast<std::uint64_t>(d); }

inline bool SameBits(double a, double b) { return Bits(a) == Bits(b); }

// Sixteen hex digits: equal texts, equal doubles bit for bit.
inline std::string BitsHex(double d) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(Bits(d)));
    return text;
}

}  // namespace testbits
