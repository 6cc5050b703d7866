// Feeds arbitrary bytes to ParseFloat, and checks that every double seen
// survives FormatGeneral -> ParseFloat -> FormatGeneral unchanged.
#include "NumberText.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// 15 digits of the largest doubles round above DBL_MAX, so their text
// reads back as a long double that no double holds.
bool AboveDoubleRange(long double value) { return std::fabs(value) > static_cast<long double>(DBL_MAX); }

void CheckRoundTrip(double value, char32_t separator) {
    if (!std::isfinite(value)) return;
    const std::string first = FormatGeneral(value, separator);
    const long double readBack = ParseFloat(first, separator);
    if (AboveDoubleRange(readBack)) return;
    const std::string second = FormatGeneral(static_cast<double>(readBack), separator);
    if (first != second) {
        std::fprintf(stderr, "round trip of %a: '%s' became '%s'\n", value, first.c_str(), second.c_str());
        std::abort();
    }
}

void CheckParse(std::string_view text, char32_t separator) {
    try {
        const long double value = ParseFloat(text, separator);
        if (!AboveDoubleRange(value)) CheckRoundTrip(static_cast<double>(value), separator);
    } catch (const ConvertError&) {
        // Rejecting a text is a valid outcome.
    }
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
    return 0;
}
