/*
 * Checks ReprojectInDomain against ReprojectPoint to the bit on the region's typical data, its
 * refusals at both ends with the reported side and message opening, that it keeps the conversion's
 * own exceptions, and that InSourceDomain's edge is drawn in degrees, not metres.
 */
#include "geodesy/Domain.h"
#include "testing/Bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace geodesy;
using testbits::SameBits;

// Stored X of a latitude near 55° on the meridian, as the region's data have.
constexpr double kX55 = 100'000.0;

// The region's data: 6° zones about 57°, 63° and 60° (the tool's default),
// each converted into every MSK-74 zone whose meridian is near enough.
TEST(ReprojectInDomain, GivesReprojectPointsBitsInsideTheDomain) {
    // A fixed seed, so every run draws the same 20,000 points and a failure can be replayed.
    std::mt19937_64 random(74);
    std::uniform_real_distribution<double> northing(-500e3, 300e3), easting(-150e3, 150e3);
    for (int i = 0; i < 20000; ++i) {
        const double X = northing(random), Y = easting(random);
        for (const ZoneRow& zone : Msk74Zones) {
            // Zone 1's meridian (58.03°) pairs with 57°, zone 3's (64.03°) with 63° and zone 2's
            // with 60°, so source and zone meridians are at most about 1.03° apart.
            const long double meridian = zone.meridian < 60 ? 57.0L : zone.meridian > 62 ? 63.0L : 60.0L;
            const PlanePoint a = ReprojectInDomain(X, Y, meridian, zone.text);
            const PlanePoint b = ReprojectPoint(X, Y, meridian, zone.text);
            ASSERT_TRUE(SameBits(a.x, b.x) && SameBits(a.y, b.y)) << X << " " << Y << " zone " << zone.text;
        }
    }
}

struct DomainRow {
    double X, Y;
    long double meridian;
    const char* zone;
    bool inside;
    DomainSide side;
    const char* message;  // the start of DomainError's text; "" when inside
    const char* why;
};

TEST(ReprojectInDomain, RefusesAVertexOutsideAtEitherEnd) {
    const DomainRow rows[] = {
        {kX55, 285'000, 60, "2", true, DomainSide::kSource, "", "4.45° east of 60° at 55°: inside at both ends"},
        {kX55, 290'000, 60, "2", false, DomainSide::kSource, "lies 290.0 km (4.53°) east of the axial meridian 60°",
         "just past 4.5° of the source's meridian"},
        {kX55, -20'000'000, 60, "2", false, DomainSide::kSource, "lies 20000.0 km west of the axial meridian 60°",
         "a zone-20 false easting the numbers lack: no series is tried"},
        {kX55, 2e10, 63, "1", false, DomainSide::kSource, "lies 20000000.0 km east", "zone-20 numbers under zone 11"},
        {99'999'999, 99'999'999, 60, "1", false, DomainSide::kSource, "lies beyond latitude 84°", "absurd numbers"},
        {3'400'000, 0, 60, "1", false, DomainSide::kSource, "lies at latitude 84.6", "north of 84° on the meridian"},
        {kX55, 190'000, 63, "1", false, DomainSide::kTarget,
         "would lie 507.4 km (7.94°) east of the MSK-74 zone's meridian 58°02′",
         "6° zone 11 data, MSK-74 zone 1: 8° away after conversion"},
        {kX55, -50'000, 63, "1", true, DomainSide::kTarget, "", "the west of zone 11 is 4.2° from zone 1: inside"},
        {kX55, -150'000, 60, "3", false, DomainSide::kTarget, "would lie 407.8 km (6.38°) west", "zone 3 for the west of 60°"},
    };
    for (const auto& r : rows) {
        try {
            ReprojectInDomain(r.X, r.Y, r.meridian, r.zone);
            // Reached only without a throw, so the row must be marked inside.
            EXPECT_TRUE(r.inside) << r.why;
        } catch (const DomainError& e) {
            EXPECT_FALSE(r.inside) << r.why << ": " << e.what();
            EXPECT_EQ(e.miss().side, r.side) << r.why;
            // rfind from position 0 matches only at the start, so this checks that the message
            // opens with r.message.
            EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << r.why << ": " << e.what();
        }
    }
}

TEST(ReprojectInDomain, KeepsTheConversionsOwnErrors) {
    // Non-finite input is handed to ReprojectPoint, so FloatingPointError and not DomainError; an
    // infinite meridian likewise.
    EXPECT_THROW(ReprojectInDomain(0, std::nan(""), 60, "1"), FloatingPointError);
    EXPECT_THROW(ReprojectInDomain(0, 0, std::numeric_limits<long double>::infinity(), "1"), FloatingPointError);
    EXPECT_THROW(ReprojectInDomain(0, 0, 60, "4"), UnknownZoneError);
    DomainMiss miss{};
    // InSourceDomain has no such hand-over: a NaN X gives a miss with eastingKm NaN.
    EXPECT_FALSE(InSourceDomain(std::nan(""), 0, 60, &miss));
    EXPECT_EQ(DomainText(miss), "is not a finite number");
}

TEST(InSourceDomain, TheEdgeFollowsLongitudeNotMetres) {
    // 4.5° of longitude is 288 km at 55° but 171 km at 70°: the same
    // easting is inside in the south and outside in the north.
    const double X70 = 7'774'000.0 - 6'000'000.0;
    EXPECT_TRUE(InSourceDomain(kX55, 200'000, 60));
    DomainMiss miss{};
    EXPECT_FALSE(InSourceDomain(X70, 200'000, 60, &miss));
    // The miss comes from the geodetic check, so latitude and longitude are filled, not NaN.
    EXPECT_NEAR(miss.latitude, 70, 0.5);
    EXPECT_GT(miss.longitude, kSourceLongitude);
    EXPECT_FALSE(miss.latitudeBeyond);
}

}  // namespace
