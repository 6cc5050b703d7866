#include "text/Unicode.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
