#include "text/DecimalToBinary.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace text {

namespace {

static_assert(std::numeric_limits<long double>::digits == 64 &&
                  std::numeric_limits<long double>::max_exponent == 16384 &&
                  std::numeric_limits<long double>::min_exponent == -16381,
              "long double must be the x87 extended format");
static_assert(std::endian::native == std::endian::little, "the result is assembled byte by byte");

__extension__ typedef unsigned __int128 Uint128;

// A finite long double as m x 2^e, e >= kMinExponent, with m >= 2^63 unless
// e == kMinExponent (a subnormal or zero). The successor is always
// (m + 1) x 2^e, so the halfway above is (2m + 1) x 2^(e - 1).
constexpr std::int64_t kMinExponent = -16445;  // the smallest subnormal is 2^-16445
constexpr std::int64_t kMaxExponent = 16320;   // LDBL_MAX is (2^64 - 1) x 2^16320
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

struct Binary {
    std::uint64_t m = 0;
    std::int64_t e = kMinExponent;
};

// 0.d... x 10^e10 lies in [10^(e10 - 1), 10^e10). From 10^4933 up it is past
// the halfway above LDBL_MAX (~1.19e4932); below 10^-4951 it is under the
// halfway between 0 and the smallest subnormal (2^-16446, ~1.82e-4951).
constexpr std::int64_t kOverflowExponent = 4934;
constexpr std::int64_t kUnderflowExponent = -4951;
// Far outside either bound, yet far from int64's ends: a count of leading
// zeros (bounded by memory) cannot bring a clamped exponent back in range.
constexpr std::int64_t kExponentLimit = std::int64_t{1} << 62;

Binary Next(Binary b) {
    if (b.m == std::numeric_limits<std::uint64_t>::max()) return {kTopBit, b.e + 1};
    return {b.m + 1, b.e};
}

Binary Previous(Binary b) {
    if (b.m == kTopBit && b.e > kMinExponent) return {std::numeric_limits<std::uint64_t>::max(), b.e - 1};
    return {b.m - 1, b.e};
}

long double Assemble(bool negative, Binary b) {
    if (b.m != 0) {
        const std::int64_t room = std::min<std::int64_t>(std::countl_zero(b.m), b.e - kMinExponent);
        b.m <<= room;
        b.e -= room;
    }
    const std::int64_t biased = b.m >= kTopBit ? b.e - kMinExponent + 1 : 0;
    const auto signAndExponent = static_cast<std::uint16_t>(biased | (negative ? 0x8000 : 0));
    unsigned char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &b.m, sizeof b.m);
    std::memcpy(bytes + sizeof b.m, &signAndExponent, sizeof signAndExponent);
    long double value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// ---- up to 19 digits, scale 10^-18..10^19: exact in 128 bits ----

constexpr auto kPowersOf10 = [] {
    std::array<std::uint64_t, 20> powers{};
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
}();

int BitLength(Uint128 x) {
    const auto high = static_cast<std::uint64_t>(x >> 64);
    if (high != 0) return 128 - std::countl_zero(high);
    return 64 - std::countl_zero(static_cast<std::uint64_t>(x));
}

// x x 2^e rounded to 64 bits, halves to even; sticky: something nonzero
// lies below x's last bit. Only for values well inside the normal range.
Binary RoundBits(Uint128 x, bool sticky, std::int64_t e) {
    const int excess = BitLength(x) - 64;
    if (excess <= 0) return {static_cast<std::uint64_t>(x), e};
    const Binary truncated{static_cast<std::uint64_t>(x >> excess), e + excess};
    const Uint128 rest = x & ((Uint128{1} << excess) - 1);
    const Uint128 half = Uint128{1} << (excess - 1);
    const bool up = rest > half || (rest == half && (sticky || (truncated.m & 1)));
    return up ? Next(truncated) : truncated;
}

bool FitsSmall(std::string_view digits, std::int64_t scale) {
    return digits.size() <= 19 && scale >= -18 && scale <= 19;
}

Binary NearestSmall(std::string_view digits, std::int64_t scale) {
    std::uint64_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (scale >= 0) return RoundBits(Uint128{n} * kPowersOf10[scale], false, 0);
    // 66 or 67 quotient bits, so the rounding bits are in the quotient and
    // the remainder only says whether anything lies below them.
    const std::uint64_t divisor = kPowersOf10[-scale];
    const int shift = 66 + BitLength(divisor) - BitLength(n);
    const Uint128 scaled = Uint128{n} << shift;
    return RoundBits(scaled / divisor, scaled % divisor != 0, -shift);
}

// ---- any number of digits: big integers ----

class BigInt {
public:
    explicit BigInt(std::uint64_t value) {
        for (; value != 0; value >>= 32) limbs_.push_back(static_cast<std::uint32_t>(value));
    }

    static BigInt FromDigits(std::string_view digits) {
        BigInt n(0);
        while (!digits.empty()) {
            const std::size_t count = std::min<std::size_t>(digits.size(), 19);
            std::uint64_t chunk = 0;
            for (char c : digits.substr(0, count)) chunk = chunk * 10 + static_cast<std::uint64_t>(c - '0');
            n.MultiplyAdd(kPowersOf10[count], chunk);
            digits.remove_prefix(count);
        }
        return n;
    }

    void MultiplyAdd(std::uint64_t factor, std::uint64_t addend) {
        Uint128 carry = addend;
        for (std::uint32_t& limb : limbs_) {
            const Uint128 t = Uint128{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        for (; carry != 0; carry >>= 32) limbs_.push_back(static_cast<std::uint32_t>(carry));
        Trim();
    }

    void MultiplyByPowerOf5(std::int64_t exponent) {
        constexpr std::uint64_t kFivePow27 = 7450580596923828125ULL;  // the largest power of 5 in 64 bits
        for (; exponent >= 27; exponent -= 27) MultiplyAdd(kFivePow27, 0);
        std::uint64_t rest = 1;
        for (; exponent > 0; --exponent) rest *= 5;
        MultiplyAdd(rest, 0);
    }

    void Add(const BigInt& other) {
        if (other.limbs_.size() > limbs_.size()) limbs_.resize(other.limbs_.size(), 0);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            if (i >= other.limbs_.size() && carry == 0) break;
            carry += limbs_[i];
            if (i < other.limbs_.size()) carry += other.limbs_[i];
            limbs_[i] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    }

    void ShiftLeft(std::int64_t bits) {
        if (limbs_.empty() || bits == 0) return;
        const int part = static_cast<int>(bits % 32);
        if (part != 0) {
            std::uint32_t carry = 0;
            for (std::uint32_t& limb : limbs_) {
                const std::uint32_t out = limb >> (32 - part);
                limb = (limb << part) | carry;
                carry = out;
            }
            if (carry != 0) limbs_.push_back(carry);
        }
        limbs_.insert(limbs_.begin(), static_cast<std::size_t>(bits / 32), 0);
    }

    std::int64_t BitLength() const {
        if (limbs_.empty()) return 0;
        return static_cast<std::int64_t>(limbs_.size()) * 32 - std::countl_zero(limbs_.back());
    }

    // The top 64 bits: *this ~ result x 2^shift with result >= 2^63, exact
    // when *this has at most 64 bits. Not for zero.
    std::uint64_t Top(std::int64_t& shift) const {
        const std::int64_t length = BitLength();
        shift = length - 64;
        Uint128 window = 0;
        const std::size_t count = std::min<std::size_t>(limbs_.size(), 3);
        for (std::size_t i = 0; i < count; ++i) window = (window << 32) | limbs_[limbs_.size() - 1 - i];
        const std::int64_t windowBits = length - static_cast<std::int64_t>(limbs_.size() - count) * 32;
        if (windowBits >= 64) return static_cast<std::uint64_t>(window >> (windowBits - 64));
        return static_cast<std::uint64_t>(window) << (64 - windowBits);
    }

    friend int Compare(const BigInt& a, const BigInt& b) {
        if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
        for (std::size_t i = a.limbs_.size(); i-- > 0;) {
            if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
        }
        return 0;
    }

private:
    void Trim() {
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    }

    std::vector<std::uint32_t> limbs_;  // least significant first, no zero on top
};

// value = numerator / denominator x 2^exponent2, exactly.
struct Ratio {
    BigInt numerator;
    BigInt denominator;
    std::int64_t exponent2;
};

// (digits + addend) x 10^scale = (digits + addend) x 5^scale x 2^scale.
Ratio MakeRatio(std::string_view digits, std::int64_t scale, std::uint64_t addend = 0) {
    Ratio r{BigInt::FromDigits(digits), BigInt(1), scale};
    r.numerator.MultiplyAdd(1, addend);
    if (scale >= 0)
        r.numerator.MultiplyByPowerOf5(scale);
    else
        r.denominator.MultiplyByPowerOf5(-scale);
    return r;
}

// Sign of value - (2m + 1) x 2^(e - 1): the value against the halfway
// between b and its successor.
int CompareWithHalfwayAbove(const Ratio& r, Binary b) {
    BigInt halfway = r.denominator;
    halfway.MultiplyAdd(b.m, 0);
    halfway.ShiftLeft(1);
    halfway.Add(r.denominator);
    BigInt value = r.numerator;
    const std::int64_t shift = r.exponent2 - (b.e - 1);
    if (shift >= 0)
        value.ShiftLeft(shift);
    else
        halfway.ShiftLeft(-shift);
    return Compare(value, halfway);
}

Binary Clamped(std::uint64_t m, std::int64_t e) {
    if (e > kMaxExponent) return {std::numeric_limits<std::uint64_t>::max(), kMaxExponent};
    if (e < kMinExponent) {
        const std::int64_t shift = kMinExponent - e;
        return {shift >= 64 ? 0 : m >> shift, kMinExponent};
    }
    return {m, e};
}

// Within two units of the last place: each top-64-bit cut and the quotient
// are below 2^-63 relative.
Binary Estimate(const Ratio& r) {
    std::int64_t numeratorShift, denominatorShift;
    const std::uint64_t numerator = r.numerator.Top(numeratorShift);
    const std::uint64_t denominator = r.denominator.Top(denominatorShift);
    Uint128 quotient = (Uint128{numerator} << 64) / denominator;  // in (2^63, 2^65)
    std::int64_t e = numeratorShift - denominatorShift + r.exponent2 - 64;
    if (quotient >> 64 != 0) {
        quotient >>= 1;
        ++e;
    }
    return Clamped(static_cast<std::uint64_t>(quotient), e);
}

// The halfway itself goes to the even neighbour.
bool PastHalfway(int comparison, Binary below) { return comparison > 0 || (comparison == 0 && (below.m & 1) != 0); }

// None: the value rounds past LDBL_MAX.
std::optional<Binary> Nearest(const Ratio& r) {
    Binary b = Estimate(r);
    if (PastHalfway(CompareWithHalfwayAbove(r, b), b)) {
        do {
            b = Next(b);
            if (b.e > kMaxExponent) return std::nullopt;
        } while (PastHalfway(CompareWithHalfwayAbove(r, b), b));
        return b;
    }
    while (b.m != 0) {
        const Binary below = Previous(b);
        if (PastHalfway(CompareWithHalfwayAbove(r, below), below)) break;
        b = below;
    }
    return b;
}

bool operator==(Binary a, Binary b) { return a.m == b.m && a.e == b.e; }

// A long text lies between its leading digits and the next number of that
// many digits; when both round alike, so does the text, and only a text
// within about 10^-20 of a halfway needs all its digits.
constexpr std::size_t kLeadingDigits = 40;

// digits x 10^scale, digits without leading or trailing zeros. None: past LDBL_MAX.
std::optional<Binary> NearestDecimal(std::string_view digits, std::int64_t scale) {
    if (FitsSmall(digits, scale)) return NearestSmall(digits, scale);
    if (digits.size() > kLeadingDigits) {
        const std::int64_t leadingScale = scale + static_cast<std::int64_t>(digits.size() - kLeadingDigits);
        const std::optional<Binary> low = Nearest(MakeRatio(digits.substr(0, kLeadingDigits), leadingScale));
        if (!low) return std::nullopt;
        const std::optional<Binary> high = Nearest(MakeRatio(digits.substr(0, kLeadingDigits), leadingScale, 1));
        if (high == low) return low;
    }
    return Nearest(MakeRatio(digits, scale));
}

[[noreturn]] void ThrowOverflow() { throw std::overflow_error("decimal number beyond the range of long double"); }

}  // namespace

long double DecimalToLongDouble(bool negative, std::string_view digits, std::int64_t exponent) {
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return Assemble(negative, {});
    const std::size_t last = digits.find_last_not_of('0');
    exponent = std::clamp(exponent, -kExponentLimit, kExponentLimit) - static_cast<std::int64_t>(first);
    digits = digits.substr(first, last - first + 1);
    if (exponent >= kOverflowExponent) ThrowOverflow();
    if (exponent <= kUnderflowExponent) return Assemble(negative, {});

    const std::optional<Binary> nearest = NearestDecimal(digits, exponent - static_cast<std::int64_t>(digits.size()));
    if (!nearest) ThrowOverflow();
    return Assemble(negative, *nearest);
}

}  // namespace text
