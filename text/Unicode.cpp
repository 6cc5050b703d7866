#include "text/Unicode.h"

namespace text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned Byte(std::string_view text, std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100u;
}

// The bytes at text[i] that begin a well-formed sequence but do not finish
// one (at least 1): the part that one U+FFFD stands for.
std::size_t IllFormedLength(std::string_view text, std::size_t i) {
    const unsigned lead = Byte(text, i);
    unsigned low = 0x80, high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    for (; n < length; ++n) {
        const unsigned next = Byte(text, i + n);
        if (next < low || next > high) break;
        low = 0x80, high = 0xBF;
    }
    return n;
}

char32_t DecodeWellFormed(std::string_view text, std::size_t i, std::size_t n) {
    const unsigned lead = Byte(text, i);
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = c << 6 | (Byte(text, i + k) & 0x3F);
    return c;
}

template <typename Unit>
std::basic_string<Unit> Utf16From(std::string_view utf8, Invalid invalid) {
    std::basic_string<Unit> out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = Utf8Length(utf8, i);
        char32_t c = kReplacement;
        if (n) {
            c = DecodeWellFormed(utf8, i, n);
            i += n;
        } else if (invalid == Invalid::kThrow) {
            throw EncodingError("not UTF-8 at byte " + std::to_string(i));
        } else {
            i += IllFormedLength(utf8, i);
        }
        if (c >= 0x10000) {
            out += static_cast<Unit>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<Unit>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<Unit>(c);
        }
    }
    return out;
}

template <typename Unit>
std::string Utf8From(std::basic_string_view<Unit> utf16, Invalid invalid) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = static_cast<char16_t>(utf16[i]);
        const char32_t next = i + 1 < utf16.size() ? static_cast<char16_t>(utf16[i + 1]) : 0;
        if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (invalid == Invalid::kThrow) throw EncodingError("a lone surrogate at unit " + std::to_string(i));
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t Utf8Length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    auto tail = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    const unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return byte(1) >= low && byte(1) <= high && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return byte(1) >= low && byte(1) <= high && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

bool IsUtf8(std::string_view text, std::size_t* at) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8Length(text, i);
        if (!n) {
            if (at) *at = i;
            return false;
        }
        i += n;
    }
    return true;
}

std::u32string DecodeUtf8Loosely(std::string_view text) {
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

std::u16string ToUtf16(std::string_view utf8, Invalid invalid) { return Utf16From<char16_t>(utf8, invalid); }
std::string ToUtf8(std::u16string_view utf16, Invalid invalid) { return Utf8From(utf16, invalid); }

#if WCHAR_MAX == 0xFFFF
std::wstring ToWide(std::string_view utf8, Invalid invalid) { return Utf16From<wchar_t>(utf8, invalid); }
std::string ToUtf8(std::wstring_view utf16, Invalid invalid) { return Utf8From(utf16, invalid); }
#endif

}  // namespace text
