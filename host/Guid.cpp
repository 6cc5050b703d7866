#include "host/Guid.h"

#include <stdexcept>
#include <string>

#include "text/Hex.h"

namespace tavrel {

using text::HexValue;

Guid ParseGuid(std::string_view text) {
    auto malformed = [&] { return std::logic_error("Malformed GUID " + std::string(text)); };
    if (text.size() != 36) throw malformed();
    std::uint8_t bytes[16];
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (text[at] != '-') throw malformed();
            ++at;
        }
        const int high = HexValue(text[at]), low = HexValue(text[at + 1]);
        if (high < 0 || low < 0) throw malformed();
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        at += 2;
    }
    Guid guid{};
    guid.data1 =
        std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
    guid.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
    return guid;
}

}  // namespace tavrel
