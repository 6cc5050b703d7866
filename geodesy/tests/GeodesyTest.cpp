/*
 * Pins the SK-42 plane and geodetic series and the MSK-74 reprojection to worked values within
 * half a unit of the last checked digit. It also checks bit-exact mirror cases and the round-trip
 * residual the two series leave. Zone texts must match exactly, and unknown ones fail by name.
 * Every NaN, infinity or overflow must surface as FloatingPointError with a message naming the
 * condition. Huge finite input must still give finite numbers, and floating-point flags raised
 * before a call must not fail it.
 */
#include "geodesy/Geodesy.h"
#include "testing/Bits.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace geodesy;

// Half a unit in the ninth decimal, so a value that rounds to the tabulated nine decimals passes.
constexpr double kDegreeDigits = 0.5e-9;  // nine decimals of a degree
// Half a millimetre, matching the three decimals of the tabulated metres.
constexpr double kMillimetre = 0.5e-3;    // to the millimetre

using testbits::SameBits;

// Plane input as northing x and easting y from the axial meridian L0, given as long double like
// the function takes it, with the expected degrees B, L and the failure note.
struct PlaneToGeodeticRow {
    double x, y;
    long double L0;
    double B, L;
    const char* why;
};

TEST(PlaneToGeodetic, WorkedValues) {
    const PlaneToGeodeticRow rows[] = {
        {6100000, 0, 60, 55.023917439, 60.000000000, "on the axial meridian: z0 = 0, only the footpoint series"},
        {6100000, 10000, 60, 55.023817011, 60.156354430, "east of the meridian: the z0 series"},
        {6100000, -10000, 60, 55.023817011, 59.843645570, "west: mirror of the row above"},
        {6200000, -50000, 60, 55.919519139, 59.200289868, "further north and 50 km out: higher terms of z0"},
        {5900000, 120000, 57, 53.213582296, 58.796313802, "another axial meridian, far from it"},
    };
    for (const auto& r : rows) {
        const GeodeticPoint g = PlaneToGeodetic(r.x, r.y, r.L0);
        // The row's note is appended to any failure, so a broken row names which series term it
        // exercises.
        EXPECT_NEAR(g.B, r.B, kDegreeDigits) << r.why;
        EXPECT_NEAR(g.L, r.L, kDegreeDigits) << r.why;
    }
}

TEST(PlaneToGeodetic, ExactAndSymmetricCases) {
    const GeodeticPoint onMeridian = PlaneToGeodetic(6100000, 0, 60.5L);
    // 60.5 is exact in binary, so with no easting the longitude must come back unrounded, not
    // merely near.
    EXPECT_EQ(onMeridian.L, 60.5);  // z0 = 0 leaves L0 untouched

    const GeodeticPoint origin = PlaneToGeodetic(0, 0, 60);
    // SameBits is used here rather than EXPECT_EQ, which takes 0.0 and -0.0 as equal.
    EXPECT_TRUE(SameBits(origin.B, 0.0));
    EXPECT_EQ(origin.L, 60.0);

    // For eastings from 1 m to 200 km, y and -y must give the identical latitude and longitude
    // offsets of opposite sign to the last bit.
    for (double y : {1.0, 10000.0, 123456.789, 200000.0}) {
        const GeodeticPoint east = PlaneToGeodetic(6100000, y, 60);
        const GeodeticPoint west = PlaneToGeodetic(6100000, -y, 60);
        EXPECT_TRUE(SameBits(east.B, west.B)) << y;
        EXPECT_TRUE(SameBits(east.L - 60.0, -(west.L - 60.0))) << y;
    }
}

// Geodetic input in degrees against axial meridian L0, with expected northing x and easting y in
// metres.
struct GeodeticToPlaneRow {
    double B, L, L0;
    double x, y;
    const char* why;
};

TEST(GeodeticToPlane, WorkedValues) {
    const GeodeticToPlaneRow rows[] = {
        {55, 60, 60, 6097337.376, 0.000, "on the meridian: the meridian term and a0 only"},
        {0, 61, 60, 0.000, 111327.069, "on the equator: sin B = 0, the easting series alone"},
        {55, 61, 60, 6097794.854, 63994.085, "one degree east"},
        {55, 59, 60, 6097794.854, -63994.085, "one degree west: mirror of the row above"},
        {56, 58, 61, 6212735.395, -187149.410, "three degrees out: the l^4 and l^6 terms matter"},
        {54.5, 63.5, 63, 6041792.047, 32394.128, "fractional latitude and longitude"},
    };
    for (const auto& r : rows) {
        const PlanePoint p = GeodeticToPlane(r.B, r.L, r.L0);
        EXPECT_NEAR(p.x, r.x, kMillimetre) << r.why;
        EXPECT_NEAR(p.y, r.y, kMillimetre) << r.why;
    }
}

TEST(GeodeticToPlane, ExactAndSymmetricCases) {
    // Zero longitude difference must give an easting of exactly +0, and the equator a northing of
    // exactly +0.
    EXPECT_TRUE(SameBits(GeodeticToPlane(55, 60, 60).y, 0.0));
    EXPECT_TRUE(SameBits(GeodeticToPlane(0, 61, 60).x, 0.0));
    // One degree either side of the meridian at three latitudes: same northing, negated easting,
    // bit for bit.
    for (double B : {0.5, 55.0, 56.25}) {
        const PlanePoint east = GeodeticToPlane(B, 61, 60);
        const PlanePoint west = GeodeticToPlane(B, 59, 60);
        EXPECT_TRUE(SameBits(east.x, west.x)) << B;
        EXPECT_TRUE(SameBits(east.y, -west.y)) << B;
    }
}

// The pinned drift is 0.585 mm of northing on the meridian, and 0.792 mm northing and 0.026 mm
// easting at 100 km. It is checked to half a micrometre, so a change to either series shows.
TEST(GeodeticToPlane, CarriesTheResidualOfTheInverse) {
    // The two series are not exact inverses; the residuals are part of the model.
    struct Row {
        double x, y, backX, backY;
    } rows[] = {
        {6100000, 0, 6100000.000585, 0},
        {6100000, 100000, 6100000.000792, 100000.000026},
    };
    for (const auto& r : rows) {
        const GeodeticPoint g = PlaneToGeodetic(r.x, r.y, 60);
        const PlanePoint back = GeodeticToPlane(g.B, g.L, 60);
        EXPECT_NEAR(back.x, r.backX, 0.5e-6);
        EXPECT_NEAR(back.y, r.backY, 0.5e-6);
    }
}

// X and Y as the host stores them, the source's axial meridian, the target zone's text, and the
// expected zone northing and easting.
struct ReprojectRow {
    double X, Y;
    long double meridian;
    const char* zone;
    double x, y;
    const char* why;
};

TEST(ReprojectPoint, WorkedValues) {
    const ReprojectRow rows[] = {
        {100000, 10000, 60, "1", 592635.640, 1435772.022, "zone 1: west of the point"},
        {100000, 10000, 60, "2", 590925.865, 2243911.563, "zone 2: the same point, meridian to the east"},
        {100000, 10000, 60, "3", 597450.782, 3052103.829, "zone 3: four degrees away"},
        {114000, 90000, 60, "2", 603740.905, 2324107.649, "north-east of the source meridian"},
        {-50000, -20000, 60, "2", 441372.091, 2211714.480, "negative stored coordinates"},
        {0, 0, 60, "1", 492373.619, 1428571.453, "the stored origin"},
    };
    for (const auto& r : rows) {
        const PlanePoint p = ReprojectPoint(r.X, r.Y, r.meridian, r.zone);
        EXPECT_NEAR(p.x, r.x, kMillimetre) << r.why;
        EXPECT_NEAR(p.y, r.y, kMillimetre) << r.why;
    }
}

// The source meridian is written to zone 2's meridian, so the longitude difference vanishes and
// the easting equals the zone's offset exactly; only x is checked to a tolerance.
TEST(ReprojectPoint, PointOnTheZoneMeridianKeepsTheOffsetExactly) {
    const PlanePoint p = ReprojectPoint(100000, 0, 61.03333333333333L, "2");
    EXPECT_EQ(p.y, 2300000.0);
    EXPECT_NEAR(p.x, 590585.311, kMillimetre);
}

// Only the bare texts are accepted: spaces, a leading zero, a sign, a decimal or a non-ASCII digit
// all give nullptr.
TEST(ZoneParameters, ExactTextsOnly) {
    EXPECT_EQ(ZoneParameters("1")->meridian, 58.0 + 2.0 / 60.0);
    EXPECT_EQ(ZoneParameters("2")->meridian, 61.0 + 2.0 / 60.0);
    EXPECT_EQ(ZoneParameters("3")->meridian, 64.0 + 2.0 / 60.0);
    EXPECT_EQ(ZoneParameters("3")->eastingBase, 3000000.0);
    for (const char* text : {"", "0", "4", " 1", "1 ", "01", "1.0", "+1", "\xEF\xBC\x91" /* fullwidth 1 */})
        EXPECT_EQ(ZoneParameters(text), nullptr) << text;
}

// The error message quotes the text verbatim, trailing space and non-Latin letters included.
TEST(ReprojectPoint, RejectsAnUnknownZoneByName) {
    for (const std::string text : {"", "4", "1 ", "зона"}) {
        try {
            ReprojectPoint(100000, 10000, 60, text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const UnknownZoneError& e) {
            EXPECT_EQ(e.what(), "Неизвестный номер зоны '" + text + "'");
        }
    }
}

// NaN or infinite input reports an invalid operation, while a finite easting of 1e300 that
// overflows the result reports overflow; in every row the call must throw and return nothing.
TEST(ReprojectPoint, NoNonFiniteResultEverLeaves) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double X, Y;
        long double meridian;
        const char* message;
        const char* why;
    } rows[] = {
        {nan, 0, 60, "Invalid floating point operation", "a NaN northing"},
        {0, nan, 60, "Invalid floating point operation", "a NaN easting"},
        {0, 0, std::numeric_limits<long double>::quiet_NaN(), "Invalid floating point operation", "a NaN meridian"},
        {inf, 0, 60, "Invalid floating point operation", "an infinite northing reaches sin and cos"},
        {0, -inf, 60, "Invalid floating point operation", "an infinite easting"},
        {0, 1e300, 60, "Floating point overflow", "finite, but the result exceeds double"},
    };
    for (const auto& r : rows) {
        try {
            const PlanePoint p = ReprojectPoint(r.X, r.Y, r.meridian, "1");
            ADD_FAILURE() << r.why << ": gave " << p.x << ", " << p.y;
        } catch (const FloatingPointError& e) {
            EXPECT_STREQ(e.what(), r.message) << r.why;
        }
    }
}

TEST(ReprojectPoint, OutOfDomainButFiniteInputGivesFiniteNumbers) {
    // Meaningless so far from any zone, but never a fault: the footpoint angle
    // of these lies on both sides of the 2^63 limit of the x87 sine.
    for (double X : {1e25, 6e25, 1e30, 1e100}) {
        const PlanePoint p = ReprojectPoint(X, 1000, 60, "1");
        // Only finiteness is required here; the values themselves are not checked.
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << X;
    }
}

// All three flags are raised before the first call, so a conversion that read stale flags without
// clearing them would throw here. The third call shows that a thrown overflow leaves no flag
// behind to fail the next one.
TEST(ReprojectPoint, FlagsLeftByEarlierWorkDoNotFailAConversion) {
    std::feraiseexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID);
    EXPECT_NO_THROW(ReprojectPoint(100000, 10000, 60, "1"));
    EXPECT_THROW(ReprojectPoint(0, 1e300, 60, "1"), FloatingPointError);
    EXPECT_NO_THROW(ReprojectPoint(100000, 10000, 60, "1"));  // a failure leaves nothing behind either
}

// The two series throw on NaN when called alone, not only through ReprojectPoint.
TEST(PlaneToGeodetic, RejectsNonFiniteInputLikeTheWholePipeline) {
    EXPECT_THROW(PlaneToGeodetic(std::nan(""), 0, 60), FloatingPointError);
    EXPECT_THROW(GeodeticToPlane(55, std::nan(""), 60), FloatingPointError);
}

}  // namespace
