#include "BoxTexts.h"

#include <string>

namespace {

#ifdef _WIN32
constexpr std::string_view Separators = "/\\";
#else
constexpr std::string_view Separators = "/";
#endif

// One code point per element; a malformed byte is read as Latin-1.
std::u32string DecodeUtf8(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = point << 6 | (next & 0x3F);
        }
        out.push_back(valid ? point : lead);
        i += valid ? length : 1;
    }
    return out;
}

std::string EncodeUtf8(const std::u32string& points) {
    std::string out;
    for (const char32_t p : points) {
        if (p < 0x80) {
            out += static_cast<char>(p);
        } else if (p < 0x800) {
            out += static_cast<char>(0xC0 | p >> 6);
            out += static_cast<char>(0x80 | (p & 0x3F));
        } else if (p < 0x10000) {
            out += static_cast<char>(0xE0 | p >> 12);
            out += static_cast<char>(0x80 | (p >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (p & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | p >> 18);
            out += static_cast<char>(0x80 | (p >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (p >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (p & 0x3F));
        }
    }
    return out;
}

// Case pairs of the scripts a file name here is written in: Latin (with
// Latin-1) and Cyrillic. Other letters keep their case.
struct CaseRange {
    char32_t upperFirst, upperLast, lowerFirst;
};
constexpr CaseRange CaseRanges[] = {
    {U'A', U'Z', U'a'},
    {U'\u00C0', U'\u00D6', U'\u00E0'},
    {U'\u00D8', U'\u00DE', U'\u00F8'},
    {U'\u0410', U'\u042F', U'\u0430'},
    {U'\u0400', U'\u040F', U'\u0450'},
};

char32_t ToUpper(char32_t c) {
    for (const CaseRange& r : CaseRanges) {
        const char32_t lowerLast = r.lowerFirst + (r.upperLast - r.upperFirst);
        if (c >= r.lowerFirst && c <= lowerLast) return r.upperFirst + (c - r.lowerFirst);
    }
    return c;
}

char32_t ToLower(char32_t c) {
    for (const CaseRange& r : CaseRanges)
        if (c >= r.upperFirst && c <= r.upperLast) return r.lowerFirst + (c - r.upperFirst);
    return c;
}

}  // namespace

std::string TitleFromExecutable(std::string_view path) {
    const std::size_t slash = path.find_last_of(Separators);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    std::u32string title = DecodeUtf8(name);
    for (std::size_t i = 0; i < title.size(); ++i) title[i] = i == 0 ? ToUpper(title[i]) : ToLower(title[i]);
    return EncodeUtf8(title);
}

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    // In UTF-8 the last byte of a multi-byte character is above "." too,
    // so the last byte decides as the last character would.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    return text;
}
