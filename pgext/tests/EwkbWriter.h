// EWKB written byte by byte for the tests, in either byte order, so that
// well-formed, hostile and malformed geometries are all easy to state.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace ewkbtest {

inline constexpr std::uint32_t kZ = 0x80000000u, kM = 0x40000000u, kSrid = 0x20000000u;
enum Type : std::uint32_t {
    kPoint = 1,
    kLineString = 2,
    kPolygon = 3,
    kMultiPoint = 4,
    kMultiLineString = 5,
    kMultiPolygon = 6,
    kCollection = 7,
    kCircularString = 8,
    kCurvePolygon = 10,
    kTriangle = 17,
};

class Writer {
public:
    explicit Writer(bool little = true) : little_(little) {}

    // A geometry's header: byte order, type with flags, the SRID when given.
    Writer& Head(std::uint32_t type, std::int32_t srid = 0) {
        bytes_ += static_cast<char>(little_ ? 1 : 0);
        Uint32(type | (srid ? kSrid : 0));
        if (srid) Uint32(static_cast<std::uint32_t>(srid));
        return *this;
    }
    Writer& Uint32(std::uint32_t v) {
        if (!little_) v = __builtin_bswap32(v);
        bytes_.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    Writer& Double(double d) {
        std::uint64_t v = std::bit_cast<std::uint64_t>(d);
        if (!little_) v = __builtin_bswap64(v);
        bytes_.append(reinterpret_cast<const char*>(&v), 8);
        return *this;
    }
    Writer& Order(bool little) {
        little_ = little;
        return *this;
    }
    const std::string& Bytes() const { return bytes_; }

private:
    bool little_;
    std::string bytes_;
};

// The bytes as PostgreSQL's hex form of a bytea: '\x…'.
inline std::string ByteaLiteral(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "'\\x";
    for (unsigned char c : bytes) text += digits[c >> 4], text += digits[c & 15];
    return text + "'::bytea";
}

}  // namespace ewkbtest
