#include "text/Unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using text::Invalid;

struct Utf8Case {
    std::string utf8;
    std::u16string utf16;
    const char* why;
};

TEST(Unicode, Utf8ToUtf16ReplacesEachMaximalIllFormedPart) {
    const Utf8Case cases[] = {
        {"", u"", "nothing"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), "U+0000 is a character like any other"},
        {"\xD0\x9C\xD0\xA1\xD0\x9A", u"МСК", "two-byte sequences"},
        {"\xEF\xBF\xBF", u"\uFFFF", "the last three-byte sequence"},
        {"\xF0\x9F\x98\x80", u"\U0001F600", "past U+FFFF: a surrogate pair"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF", "the last code point"},
        {"a\xE2\x82", u"a\uFFFD", "a sequence cut short by the end is one part"},
        {"\xF0\x9F\x98x", u"\uFFFDx", "a sequence cut short by ASCII is one part"},
        {"\xC0\xAF", u"\uFFFD\uFFFD", "an overlong lead starts nothing"},
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", "an overlong three-byte form"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "the UTF-8 of a surrogate"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", "past U+10FFFF"},
        {"\x80\xBF", u"\uFFFD\uFFFD", "continuation bytes on their own"},
        {"\xFF\xFE", u"\uFFFD\uFFFD", "bytes UTF-8 never uses"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::ToUtf16(c.utf8), c.utf16) << c.why;
        if (text::IsUtf8(c.utf8)) {
            EXPECT_EQ(text::ToUtf8(c.utf16), c.utf8) << c.why << ": back";
        }
    }
}

TEST(Unicode, Utf16ToUtf8ReplacesLoneSurrogates) {
    const Utf8Case cases[] = {
        {"a\xEF\xBF\xBD", u"a\xD800", "a high surrogate at the end"},
        {"\xEF\xBF\xBD" "b", u"\xDC00" "b", "a low surrogate first"},
        {"\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDE00\xD83D", "a pair in the wrong order is two lone ones"},
        {"\xEF\xBF\xBD\xF0\x9F\x98\x80", u"\xD800\xD83D\xDE00", "a high one before a pair"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::ToUtf8(c.utf16), c.utf8) << c.why;
}

TEST(Unicode, ThrowModeRefusesWhatReplaceModeMends) {
    EXPECT_THROW(text::ToUtf16("ok\xC3", Invalid::kThrow), text::EncodingError);
    EXPECT_THROW(text::ToUtf8(u"\xDBFF", Invalid::kThrow), text::EncodingError);
    EXPECT_EQ(text::ToUtf16("\xC3\xA9", Invalid::kThrow), u"é");
    EXPECT_EQ(text::ToUtf8(u"\U0001F600", Invalid::kThrow), "\xF0\x9F\x98\x80");
}

TEST(Unicode, WellFormedUtf8) {
    std::size_t at = 0;
    EXPECT_TRUE(text::IsUtf8("Осевой"));
    EXPECT_FALSE(text::IsUtf8("ab\xED\xBF\xBF", &at));
    EXPECT_EQ(at, 2u) << "where the surrogate's bytes begin";
    EXPECT_EQ(text::Utf8Length("\xF0\x90\x80\x80", 0), 4u);
    EXPECT_EQ(text::Utf8Length("\xF0\x8F\xBF\xBF", 0), 0u) << "overlong four-byte form";
}

TEST(Unicode, AppendUtf8AtEachLengthsEdges) {
    const std::pair<char32_t, std::string> cases[] = {
        {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xED\xA0\x80"},  // why: the bit pattern; checking is the caller's
    };
    for (const auto& [c, utf8] : cases) {
        std::string out;
        text::AppendUtf8(out, c);
        EXPECT_EQ(out, utf8) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Unicode, LooseDecodingReadsMalformedBytesAsLatin1) {
    EXPECT_EQ(text::DecodeUtf8Loosely("\xD0\x9C" "a"), U"Мa");
    EXPECT_EQ(text::DecodeUtf8Loosely("\xFF"), U"\u00FF") << "a byte no sequence starts with";
    EXPECT_EQ(text::DecodeUtf8Loosely("\xD0"), U"\u00D0") << "a sequence cut short";
    EXPECT_EQ(text::DecodeUtf8Loosely("\xED\xA0\x80"), std::u32string(1, 0xD800)) << "its bits, checked or not";
}

#ifdef _WIN32
// The conversions the Windows code used before: the system's, which replace
// as ToWide and ToUtf8 do.
std::wstring SystemWide(const std::string& utf8) {
    const int size = static_cast<int>(utf8.size());
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::string SystemUtf8(const std::wstring& wide) {
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// Where a lead byte is followed by a byte that cannot go on its sequence,
// Wine's conversion (not Windows') takes up to the lead's whole length as
// one part; the table above pins the Unicode practice there. The rest is
// compared: characters of each length, stray bytes, lone surrogates.
TEST(Unicode, WideConversionsAgreeWithTheSystems) {
    const std::string pieces[] = {"A", std::string(1, '\0'), "\xC3\xA9", "\xD0\x9C", "\xE2\x82\xAC",
                                  "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                  "\x80", "\xBF", "\xF8", "\xFF"};
    const wchar_t units[] = {0x41, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    std::mt19937 random(74);
    for (int round = 0; round < 20000; ++round) {
        std::string utf8;
        std::wstring wide;
        const int length = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < length; ++k) {
            utf8 += pieces[random() % std::size(pieces)];
            wide += units[random() % std::size(units)];
        }
        ASSERT_EQ(text::ToWide(utf8), SystemWide(utf8)) << testing::PrintToString(utf8);
        ASSERT_EQ(text::ToUtf8(wide), SystemUtf8(wide)) << testing::PrintToString(wide);
    }
}
#endif

}  // namespace
