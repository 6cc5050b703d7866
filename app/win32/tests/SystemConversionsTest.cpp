// The portable conversions and GUID parser against the system's own, which
// the Windows code used before them.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host/Guid.h"
#include "host/Operations.h"
#include "text/Unicode.h"

namespace {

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

// The system's parser read these before; every id of the table reads the same.
TEST(Guid, AgreesWithTheSystemOnEveryIdOfTheTable) {
    auto system = [](std::string_view text) {
        const std::wstring braced = L"{" + std::wstring(text.begin(), text.end()) + L"}";
        GUID guid{};
        EXPECT_HRESULT_SUCCEEDED(CLSIDFromString(braced.c_str(), &guid));
        return guid;
    };
    EXPECT_EQ(tavrel::ParseGuidAs<GUID>(tavrel::ops::kHostClassId), system(tavrel::ops::kHostClassId));
    for (const auto& iface : tavrel::ops::kInterfaces)
        EXPECT_EQ(tavrel::ParseGuidAs<GUID>(iface.iid), system(iface.iid)) << iface.name;
}

}  // namespace
