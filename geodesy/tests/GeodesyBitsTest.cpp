// Results pinned to the bit. The worked values elsewhere hold to 0.5 mm and
// the other exact tests compare ReprojectPoint with itself, so a change in
// the last bits of the series (another sine routine, a contracted multiply-
// add) would pass them.
//
// The series take sine and cosine from the x87 unit's FSINCOS, whose last
// bits are its maker's: Intel's and AMD's extended readings differ now and
// then, and so, rarely, does a rounded double. Another sine reaches the
// double only now and then too: the C library's sincosl in place of AMD's
// FSINCOS changes one geodetic-to-plane result in 50,000 and one
// plane-to-geodetic or whole re-projection in a million; in place of
// Intel's, one geodetic-to-plane result in 57,000 and none of 400,000 of
// the others. The ResultsToTheBit tables hold rows whose bits are the same
// whichever unit reads them (the worked values, the domain's edges); the
// X87ReadingToTheBit tables hold points found by search where a maker's
// unit and sincosl part, with each maker's reading where it is known.
#include "geodesy/Geodesy.h"
#include "testing/Bits.h"

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <cstring>
#include <vector>

namespace {

using namespace geodesy;
using testbits::BitsHex;

// Taken from the table rather than typed, so the corner rows use the very double the series take
// for each zone's meridian.
constexpr double kZone1 = Msk74Zones[0].meridian;
constexpr double kZone2 = Msk74Zones[1].meridian;
constexpr double kZone3 = Msk74Zones[2].meridian;

// kOther covers builds off x86 and any vendor but these two; no reading is known for it.
enum class Maker { kIntel, kAmd, kOther };

// The maker of this machine's x87 unit, from CPUID's vendor string.
Maker X87Maker() {
#if defined(__x86_64__) || defined(__i386__)
    // CPUID leaf 0 returns the vendor string in EBX, EDX, ECX, in that order, hence the order of
    // the copies; the thirteenth, zeroed byte ends it for strcmp.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // If the call fails, the vendor stays unknown and kOther is returned.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        char vendor[13] = {};
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &edx, 4);
        std::memcpy(vendor + 8, &ecx, 4);
        if (std::strcmp(vendor, "GenuineIntel") == 0) return Maker::kIntel;
        if (std::strcmp(vendor, "AuthenticAMD") == 0) return Maker::kAmd;
    }
#endif
    return Maker::kOther;
}

// One result's BitsHex as each maker's unit gives it; nullptr where not known.
struct Reading {
    const char* intel;
    const char* amd;
    // nullptr for kOther, and where the maker's reading was not found.
    const char* Of(Maker maker) const { return maker == Maker::kIntel ? intel : maker == Maker::kAmd ? amd : nullptr; }
};

// Checks the rows whose reading this machine's maker has; skips the test on
// a unit of another maker, for which none is known.
template <typename Row, typename Check>
void ForThisUnit(const std::vector<Row>& rows, Check check) {
    // GTEST_SKIP returns from this helper and marks the test skipped before any row runs.
    const Maker maker = X87Maker();
    if (maker == Maker::kOther) GTEST_SKIP() << "no FSINCOS reading is known for this machine's x87 unit";
    int checked = 0;
    for (const Row& r : rows) {
        // A row runs only when this maker's reading of both results is known; rows with nullptr
        // for AMD run on Intel's unit only.
        if (!r.a.Of(maker) || !r.b.Of(maker)) continue;
        // Tags each failure with the row's why.
        SCOPED_TRACE(r.why);
        check(r, r.a.Of(maker), r.b.Of(maker));
        ++checked;
    }
    // At least one row must run, so a table with no reading for this maker fails instead of
    // passing empty.
    EXPECT_GT(checked, 0);
}

// x is the full plane northing, not the stored one; B and L are compared as text with BitsHex's
// output.
struct PlaneToGeodeticBits {
    double x, y;
    long double L0;
    const char* B;  // BitsHex of the result
    const char* L;
    const char* why;
};

TEST(PlaneToGeodetic, ResultsToTheBit) {
    // Rows whose bits every unit gives alike. On the equator x is 0, so betaSec, sinBeta, footSec,
    // b2 and BSec are all 0 and B is zero whatever the sine routine. Mirror rows negate y, which
    // negates z0 but not z2: B is identical and L lies the same distance the other side of L0.
    const PlaneToGeodeticBits rows[] = {
        {6'100'000, 0, 60, "404b830fba0491f8", "404e000000000000", "worked: on the axial meridian, the footpoint series alone"},
        {6'100'000, 10'000, 60, "404b830c6f9218be", "404e14036c059aef", "worked: east of the meridian, the z0 series"},
        {6'100'000, -10'000, 60, "404b830c6f9218be", "404debfc93fa6511", "worked: west, the mirror of the row above"},
        {6'200'000, -50'000, 60, "404bf5b2cd9bb1fb", "404d99a31930bdee", "worked: 50 km out, higher terms of z0"},
        {5'900'000, 120'000, 57, "404a9b56aa28e9b1", "404d65ed9c54943e", "worked: another meridian, far from it"},
        {6'100'000, 287'000, 60, "404b787e26bf3ecc", "40501eb3faffc728", "4.48° east at 55°: the source's edge"},
        {6'100'000, -287'000, 60, "404b787e26bf3ecc", "404bc2980a0071b1", "4.48° west at 55°"},
        {9'330'000, 52'000, 60, "4054fdb6dd0946ac", "40501ba68f617da5", "83.96°, 4.43° east: the corner of latitude and longitude"},
        {-9'330'000, -52'000, 60, "c054fdb6dd0946ac", "404bc8b2e13d04b6", "the same corner south of the equator"},
        {0, 500'000, 60, "0000000000000000", "40501f28fabb9ae7", "on the equator 4.49° out: sin of the footpoint is 0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // Runs under the flag check; a fault would throw FloatingPointError and fail the test.
        const GeodeticPoint g = PlaneToGeodetic(r.x, r.y, r.L0);
        EXPECT_EQ(BitsHex(g.B), r.B);
        EXPECT_EQ(BitsHex(g.L), r.L);
    }
}

struct GeodeticToPlaneBits {
    double B, L, L0;
    const char* x;  // BitsHex of the result
    const char* y;
    const char* why;
};

TEST(GeodeticToPlane, ResultsToTheBit) {
    // With L equal to L0 the difference l is 0, so y is exactly 0; with B 0, BSec and sinB are 0,
    // so x is exactly 0. Mirroring L about L0 negates l but not l2, so x is identical and y
    // negated. The corner rows sit at the target's limits, 84° and 5.5°.
    const GeodeticToPlaneBits rows[] = {
        {55, 60, 60, "4157426e5817cd0a", "0000000000000000", "worked: on the meridian, the meridian term and a0 only"},
        {0, 61, 60, "0000000000000000", "40fb2df11bd3eaa6", "worked: on the equator, the easting series alone"},
        {55, 61, 60, "415742e0b6acf83b", "40ef3f42b997f403", "worked: one degree east"},
        {55, 59, 60, "415742e0b6acf83b", "c0ef3f42b997f403", "worked: one degree west, the mirror of the row above"},
        {56, 58, 61, "4157b31fd94b9968", "c106d86b480ef153", "worked: three degrees out, the l^4 and l^6 terms"},
        {54.5, 63.5, 63, "41570c30030431ed", "40dfa288391462b2", "worked: fractional latitude and longitude"},
        {84, kZone1 + 5.5, kZone1, "4161ce214f0896c3", "40ef4e7bd0ec9c58", "84°, 5.5° east of zone 1: the corner of the target's domain"},
        {84, kZone2 - 5.5, kZone2, "4161ce214f0896c3", "c0ef4e7bd0ec9c58", "84°, 5.5° west of zone 2"},
        {-84, kZone3 + 5.5, kZone3, "c161ce214f0896c3", "40ef4e7bd0ec9c58", "84° south, 5.5° east of zone 3"},
        {55, kZone1 - 5.5, kZone1, "41574ff488a482a3", "c11578b1537ebf16", "5.5° west at 55°"},
        {0, kZone3 + 5.5, kZone3, "0000000000000000", "4122b6c0dd6c6a2a", "5.5° out on the equator: the widest easting"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // Checked like PlaneToGeodetic: FloatingPointError on a fault.
        const PlanePoint p = GeodeticToPlane(r.B, r.L, r.L0);
        EXPECT_EQ(BitsHex(p.x), r.x);
        EXPECT_EQ(BitsHex(p.y), r.y);
    }
}

// X and Y as stored (X the northing less 6,000,000 m, Y the easting from meridian); x and y are
// the MSK-74 results.
struct ReprojectBits {
    double X, Y;
    long double meridian;
    const char* zone;
    const char* x;  // BitsHex of the result
    const char* y;
    const char* why;
};

TEST(ReprojectPoint, ResultsToTheBit) {
    // The first three rows convert one point into each zone, so each row's meridian and
    // eastingBase are exercised; the rows at 285 km and 83.96° sit near the source's and the
    // zone's edges at once.
    const ReprojectBits rows[] = {
        {100'000, 10'000, 60, "1", "412215f747ed83bc", "4135e87c05b3d0d7", "worked: zone 1, west of the point"},
        {100'000, 10'000, 60, "2", "4122089bbac6d1dc", "41411ea3c80d3545", "worked: zone 2, the same point"},
        {100'000, 10'000, 60, "3", "41223b959074c4d4", "41474923ea1160d5", "worked: zone 3, four degrees away"},
        {114'000, 90'000, 60, "2", "41226cb9cf6dcebc", "4141bb45d3041316", "worked: north-east of the source meridian"},
        {-50'000, -20'000, 60, "2", "411af0705d2c4397", "4140dfc13d80aaaf", "worked: negative stored coordinates"},
        {0, 0, 60, "1", "411e0d567a57dd67", "4135cc5b73d7f05a", "worked: the stored origin"},
        {100'000, 0, 61.03333333333333L, "2", "412205f29f04ff34", "41418c3000000000", "worked: on the zone's meridian, the easting offset exact"},
        {100'000, 285'000, 60, "2", "4121e8dc9a8df394", "41433797420555bf", "4.45° east of the source's meridian"},
        {100'000, -285'000, 63, "3", "41222ab1cedb6a5c", "41467f7f220bef9f", "4.45° from the source's meridian and 5.48° from zone 3's: both edges"},
        {100'000, -285'000, 57, "1", "41222ab1cedb6a5c", "412cf4fc882fbe7e", "the same at zone 1's western edge"},
        {3'330'000, 52'000, 60, "3", "414d223438f2e17f", "414936753b54ac6f", "83.96°: the latitude's edge"},
        {3'330'000, -52'000, 60, "1", "414d2361d032c33b", "4133650ee6c1deaa", "83.96°, west into zone 1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // ReprojectPoint, not ReprojectInDomain: these rows pin the bare conversion.
        const PlanePoint p = ReprojectPoint(r.X, r.Y, r.meridian, r.zone);
        EXPECT_EQ(BitsHex(p.x), r.x);
        EXPECT_EQ(BitsHex(p.y), r.y);
    }
}

// a reads the first result (B), b the second (L), each as Intel's and AMD's units give it.
struct PlaneToGeodeticX87 {
    double x, y;
    long double L0;
    Reading a, b;
    const char* why;
};

TEST(PlaneToGeodetic, X87ReadingToTheBit) {
    // Points found by search where one maker's FSINCOS and the C library's sincosl round to
    // different doubles; each row pins the maker's reading, so a change of sine routine on that
    // unit fails here even where the tables above still pass.
    const std::vector<PlaneToGeodeticX87> rows = {
        {6'179'198, 187'358, kZone1, {"404bd97ca2c00c27", "404bd97ca2c00c27"}, {"404e81bbd7183994", "404e81bbd7183995"}, "zone 1's meridian; AMD's unit and sincosl part on L"},
        {6'727'159, -131'226, kZone2, {"404e511413d27eee", "404e511413d27eee"}, {"404d5151bcaa7a8d", "404d5151bcaa7a8c"}, "zone 2's meridian; AMD's unit and sincosl part on L"},
        {5'506'912, 150'282, kZone3, {"4048d67076b16eba", "4048d67076b16eba"}, {"405087643487e073", "405087643487e074"}, "zone 3's meridian; AMD's unit and sincosl part on L"},
        {6'729'034, -242'224, kZone2, {"404e4c9e32d7b9f3", "404e4c9e32d7b9f2"}, {"404c4e17707675d8", "404c4e17707675d8"}, "4.42° west at 60.6°; AMD's unit and sincosl part on B"},
        {-9'287'208, -54'725, kZone1, {"c054e5253cd5a29f", "c054e5253cd5a29f"}, {"404ad2cff7d4f0c6", "404ad2cff7d4f0c7"}, "83.58° south, 4.39° west; AMD's unit and sincosl part on L"},
        {9'019'639, -71'437, kZone3, {"40544b8622036eb6", "40544b8622036eb6"}, {"404deddc8802fd4b", "404deddc8802fd4b"}, "81.18° north, 4.18° west; AMD's unit and sincosl part on L"},
    };
    // ForThisUnit hands over this maker's strings for the two results.
    ForThisUnit(rows, [](const PlaneToGeodeticX87& r, const char* B, const char* L) {
        const auto p = PlaneToGeodetic(r.x, r.y, r.L0);
        EXPECT_EQ(BitsHex(p.B), B);
        EXPECT_EQ(BitsHex(p.L), L);
    });
}

struct GeodeticToPlaneX87 {
    double B, L, L0;
    // a reads x, b reads y.
    Reading a, b;
    const char* why;
};

TEST(GeodeticToPlane, X87ReadingToTheBit) {
    // The last seven rows have only Intel's reading and run only on Intel's unit; on AMD's the
    // first six are checked.
    const std::vector<GeodeticToPlaneX87> rows = {
        {57.207247, 58.539937, kZone1, {"4158328c91e59b65", "4158328c91e59b65"}, {"40dde61a588c1f6d", "40dde61a588c1f6c"}, "zone 1, near its meridian; AMD's unit and sincosl part on y"},
        {59.980418, 57.090671, kZone2, {"41596681b713154c", "41596681b713154c"}, {"c10adc7b6b8dea89", "c10adc7b6b8dea88"}, "zone 2; AMD's unit and sincosl part on y"},
        {50.49598, 68.036357, kZone3, {"4155606fef4b81d5", "4155606fef4b81d5"}, {"411155749dbfb6f9", "411155749dbfb6f8"}, "zone 3; AMD's unit and sincosl part on y"},
        {56.828865, 63.297779, kZone1, {"4158155d5d5f9bd5", "4158155d5d5f9bd5"}, {"41139b1a4b7e22ba", "41139b1a4b7e22b9"}, "5.26° east of zone 1; AMD's unit and sincosl part on y"},
        {-81.026789, 52.761594, kZone1, {"c1612c8b13b225e4", "c1612c8b13b225e4"}, {"c0f663ecd806c8f2", "c0f663ecd806c8f2"}, "81° south, 5.27° west; AMD's unit and sincosl part on y"},
        {81.204084, 66.30805, kZone2, {"4161362c798b3a5c", "4161362c798b3a5c"}, {"40f5f6bd9d3e9aa0", "40f5f6bd9d3e9aa0"}, "81.2° north, 5.27° east; AMD's unit and sincosl part on y"},
        {56.891803, 60.936453, kZone1, {"415813ccda58188e", nullptr}, {"4105988856965e9c", nullptr}, "zone 1: Intel's unit and sincosl part on y"},
        {51.625863, 65.748318, kZone3, {"4155d5127a61a42a", nullptr}, {"40fcfe708797260e", nullptr}, "zone 3: Intel's unit and sincosl part on y"},
        {52.351749, 68.300668, kZone3, {"41562af6dea3298d", nullptr}, {"4111be4873af5a4c", nullptr}, "zone 3: Intel's unit and sincosl part on y"},
        {61.137806, 59.690203, kZone1, {"4159df249075b4ba", nullptr}, {"40f5ca73e1b09bb2", nullptr}, "zone 1: Intel's unit and sincosl part on y"},
        {59.350377, 57.821076, kZone1, {"41591b92bbc7b52b", nullptr}, {"c0c795c935112976", nullptr}, "zone 1: Intel's unit and sincosl part on y"},
        {58.969387, 65.736439, kZone2, {"4158fb66f6c9667d", nullptr}, {"4110813948603014", nullptr}, "zone 2: Intel's unit and sincosl part on y"},
        {51.813350, 60.853799, kZone3, {"4155ecc126cabec6", nullptr}, {"c10ac382750e30fe", nullptr}, "zone 3: Intel's unit and sincosl part on y"},
    };
    ForThisUnit(rows, [](const GeodeticToPlaneX87& r, const char* x, const char* y) {
        const auto p = GeodeticToPlane(r.B, r.L, r.L0);
        EXPECT_EQ(BitsHex(p.x), x);
        EXPECT_EQ(BitsHex(p.y), y);
    });
}

struct ReprojectX87 {
    double X, Y;
    long double meridian;
    const char* zone;
    Reading a, b;
    const char* why;
};

TEST(ReprojectPoint, X87ReadingToTheBit) {
    // In the 32-ulp row the full northing is 5,690,275 m, whose ulp is 2^-30 m; less
    // ZoneFalseNorthing it is about 180,860 m, whose ulp is 2^-35 m, so a one-ulp change in the
    // plane northing is 32 ulps of the result.
    const std::vector<ReprojectX87> rows = {
        {261'898, -63'951, 60, "1", {"4126f606d783b31c", "4126f606d783b31c"}, {"4134b5c16db11c57", "4134b5c16db11c56"}, "zone 1; AMD's unit and sincosl part on y"},
        {281'170, -136'443, 60, "2", {"4127a12212f7611c", "4127a12212f7611c"}, {"414005e3956bc707", "414005e3956bc708"}, "zone 2; AMD's unit and sincosl part on y"},
        {-494'196, -164'275, 63, "3", {"c08a2e3d9bbb11ec", "c08a2e3d9bbb11ec"}, {"41475ac707d29e29", "41475ac707d29e28"}, "zone 3, a negative northing; AMD's unit and sincosl part on y"},
        {-309'725, 280'433, 63, "3", {"4105a8524eb8b82e", "4105a8524eb8b84e"}, {"414ac43f5d7ba122", "414ac43f5d7ba124"}, "4.02° east of the source's meridian; AMD's unit and sincosl part on y, and x by 32 ulps: the false northing cancels 5 bits"},
        {-31'307, -292'984, 60, "2", {"411c52af1e3e2387", "411c52af1e3e2387"}, {"413d9600a3505913", "413d9600a3505911"}, "4.44° from the source's meridian and 5.48° from zone 2's; AMD's unit and sincosl part on y"},
        {3'244'206, -53'742, 60, "2", {"414c80a1ed2d5aa7", "414c80a1ed2d5aa7"}, {"4141089aa8642cde", "4141089aa8642cdd"}, "83.2°, 5.1° from zone 2's meridian; AMD's unit and sincosl part on y"},
    };
    // ReprojectPoint with no domain check, as in the worked table.
    ForThisUnit(rows, [](const ReprojectX87& r, const char* x, const char* y) {
        const auto p = ReprojectPoint(r.X, r.Y, r.meridian, r.zone);
        EXPECT_EQ(BitsHex(p.x), x);
        EXPECT_EQ(BitsHex(p.y), y);
    });
}

}  // namespace
