#include "app/BoxTexts.h"

#include <string>

#include "text/Unicode.h"

namespace {

#ifdef _WIN32
constexpr std::string_view Separators = "/\\";
#else
constexpr std::string_view Separators = "/";
#endif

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
    // A malformed byte is read as Latin-1: a title never fails.
    const std::u32string points = text::DecodeUtf8Loosely(name);
    std::string title;
    for (std::size_t i = 0; i < points.size(); ++i) text::AppendUtf8(title, i == 0 ? ToUpper(points[i]) : ToLower(points[i]));
    return title;
}

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    // In UTF-8 the last byte of a multi-byte character is above "." too,
    // so the last byte decides as the last character would.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    return text;
}
