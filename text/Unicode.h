// UTF-8 and UTF-16, the one place that spells them out. Plain C++.
// UTF-16 is std::u16string, so the code builds and is tested everywhere;
// where wchar_t is 16 bits (Windows, the W functions) the same conversions
// take and give std::wstring directly, without a copy.
#pragma once

#include <cstddef>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <string_view>

namespace text {

// Thrown by the conversions in Invalid::kThrow mode.
class EncodingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// What a conversion does with input that is not well-formed: U+FFFD for
// each maximal ill-formed part (as the Windows conversions do), or throw.
enum class Invalid { kReplace, kThrow };

constexpr bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Appends the UTF-8 bit pattern of c (below 0x200000). Surrogates and values
// past U+10FFFF get the same pattern: callers that must not write them check
// IsScalarValue first.
void AppendUtf8(std::string& out, char32_t c);

// The length of the well-formed UTF-8 sequence at text[i] (no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i);
// Whether all of text is well-formed UTF-8; at tells where it is not.
bool IsUtf8(std::string_view text, std::size_t* at = nullptr);

// One element per sequence of a lead byte and its continuation bytes, as
// their bits say (overlong forms and surrogates included); any other byte
// is read as Latin-1. For texts of unknown origin that must never fail.
std::u32string DecodeUtf8Loosely(std::string_view text);

std::u16string ToUtf16(std::string_view utf8, Invalid invalid = Invalid::kReplace);
std::string ToUtf8(std::u16string_view utf16, Invalid invalid = Invalid::kReplace);

#if WCHAR_MAX == 0xFFFF
std::wstring ToWide(std::string_view utf8, Invalid invalid = Invalid::kReplace);
std::string ToUtf8(std::wstring_view utf16, Invalid invalid = Invalid::kReplace);
#endif

}  // namespace text
