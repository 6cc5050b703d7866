// GUIDs from their text, for both ends of the COM link. Plain C++.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace tavrel {

// The layout of Windows' GUID.
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2, data3;
    std::uint8_t data4[8];
};

// A GUID from its text without braces, as Operations.h holds them
// (hex digits 8-4-4-4-12, either case). Throws std::logic_error.
Guid ParseGuid(std::string_view text);

// The same as the system's type: ParseGuidAs<GUID>(ops::kHostClassId).
template <typename SystemGuid>
SystemGuid ParseGuidAs(std::string_view text) {
    return std::bit_cast<SystemGuid>(ParseGuid(text));
}

}  // namespace tavrel
