// The extension's conversion of EWKB without a server: the tool's numbers
// in either byte order, Z and M kept, empties kept, and every malformed or
// hostile geometry refused with its kind, never read past its end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geodesy/Geodesy.h"
#include "pgext/Core.h"
#include "pgext/tests/EwkbWriter.h"
#include "testing/Bits.h"

namespace {

using namespace ewkbtest;
using pgext::Failure;

// Learned once in SetUpTestSuite from its EPSG code alone, so every Convert below has a Known
// source.
constexpr int kSk42 = 2536;  // SK-42 3° zone 20: meridian 60, false easting 20,500,000
// Written in place of the source's SRID; the Job carries it, so the tests need no spatial_ref_sys.
constexpr int kZoneSrid = 910001;
const double kNan = std::numeric_limits<double>::quiet_NaN();

class Core : public ::testing::Test {
protected:
    // Learn keeps the CRS for the process's life, so one call before the suite serves every test.
    static void SetUpTestSuite() {
        char note[512];
        const pgext::Status learnt = pgext::Learn(kSk42, "EPSG", "2536", nullptr, nullptr, note);
        ASSERT_TRUE(learnt.ok()) << learnt.message;
    }

    // out is sized as the input because Convert writes exactly as many bytes; zone 2 by default,
    // the zone the expected values below use.
    static pgext::Status Convert(const std::string& in, std::string& out, int zone = 2,
                                 const double* meridian = nullptr) {
        out.assign(in.size(), '\0');
        pgext::Job job{kSk42, zone, kZoneSrid, meridian, nullptr};
        return pgext::Convert(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                              reinterpret_cast<unsigned char*>(out.data()), job);
    }

    // Reads the double at a byte offset in the geometry's own order; swapping for big-endian
    // assumes a little-endian host, as the stored-form test does.
    static double DoubleAt(const std::string& bytes, std::size_t at, bool little) {
        std::uint64_t v;
        std::memcpy(&v, bytes.data() + at, 8);
        if (!little) v = __builtin_bswap64(v);
        return std::bit_cast<double>(v);
    }
};

// Each point is easting, northing, Z, M; subtracting the offsets below gives the tool's frame,
// e.g. 20512345.123456789 − 20,500,000 = 12345.123456789 easting and 98765.987654321 northing. Z
// and M, −0.0 and 1e-300 included, must come back bit for bit.
TEST_F(Core, BothByteOrdersGiveTheToolsNumbersWithZAndMKept) {
    const double points[2][4] = {{20512345.123456789, 6098765.987654321, 210.5, -0.0},
                                 {20488001.0009765625, 6101000.5, -3.5, 1e-300}};
    for (bool little : {true, false}) {
        Writer w(little);
        w.Head(kLineString | kZ | kM, kSk42).Uint32(2);
        for (const auto& p : points) w.Double(p[0]).Double(p[1]).Double(p[2]).Double(p[3]);
        std::string out;
        ASSERT_TRUE(Convert(w.Bytes(), out).ok());
        std::uint32_t srid;
        // EWKB puts the SRID after the byte-order byte and the type word, at offset 5.
        std::memcpy(&srid, out.data() + 5, 4);
        EXPECT_EQ(little ? srid : __builtin_bswap32(srid), static_cast<std::uint32_t>(kZoneSrid));
        for (int i = 0; i < 2; ++i) {
            // The tool takes northing, then easting, and returns x as the northing and y as the
            // easting; the output keeps easting first.
            const geodesy::PlanePoint moved =
                geodesy::ReprojectPoint(points[i][1] - 6'000'000.0, points[i][0] - 20'500'000.0, 60.0L, "2");
            // Vertices start after byte order (1), type (4), SRID (4) and count (4), at 13, each
            // four doubles or 32 bytes.
            const std::size_t at = 13 + 32 * i;
            EXPECT_TRUE(testbits::SameBits(DoubleAt(out, at, little), moved.y)) << i;
            EXPECT_TRUE(testbits::SameBits(DoubleAt(out, at + 8, little), moved.x)) << i;
            EXPECT_TRUE(testbits::SameBits(DoubleAt(out, at + 16, little), points[i][2])) << i;
            EXPECT_TRUE(testbits::SameBits(DoubleAt(out, at + 24, little), points[i][3])) << i;
        }
    }
}

TEST_F(Core, EmptiesStayEmptyAndMembersKeepTheirOwnByteOrder) {
    Writer w;
    w.Head(kCollection, kSk42).Uint32(4);
    w.Head(kPoint).Double(kNan).Double(kNan);  // POINT EMPTY
    w.Head(kLineString).Uint32(0);             // LINESTRING EMPTY
    w.Head(kMultiPolygon).Uint32(1).Head(kPolygon).Uint32(0);
    w.Order(false).Head(kPoint).Double(20512345.0).Double(6098765.0);  // big-endian member
    std::string out;
    ASSERT_TRUE(Convert(w.Bytes(), out).ok());
    // The big-endian point's two doubles are the last 16 bytes; from offset 9, after the outer
    // SRID, up to them everything (counts, member headers, NaNs) must be unchanged.
    const std::size_t point = w.Bytes().size() - 16;
    EXPECT_EQ(out.substr(9, point - 9), w.Bytes().substr(9, point - 9));  // the empties, byte for byte
    // The point 20512345, 6098765 in the tool's frame: northing 98765, easting 12345.
    const geodesy::PlanePoint moved = geodesy::ReprojectPoint(98765.0, 12345.0, 60.0L, "2");
    EXPECT_TRUE(testbits::SameBits(DoubleAt(out, point, false), moved.y));
    EXPECT_TRUE(testbits::SameBits(DoubleAt(out, point + 8, false), moved.x));
}

// A point under depth collections, each the only member of the one above.
std::string Nested(int depth) {
    // The outer collection carries the SRID and depth − 1 inner ones follow: Nested(1) is one
    // collection holding the point, so depth counts the collections above it.
    Writer w;
    w.Head(kCollection, kSk42).Uint32(1);
    for (int i = 1; i < depth; ++i) w.Head(kCollection).Uint32(1);
    w.Head(kPoint).Double(20512345.0).Double(6098765.0);
    return w.Bytes();
}

// Vertex i lies i units further east so no two coincide; easting and z let a case put a vertex
// outside the domain or give it a non-finite Z.
std::string Line(std::uint32_t count, double easting = 20512345.0, double z = 0, bool hasZ = false) {
    Writer w;
    w.Head(kLineString | (hasZ ? kZ : 0), kSk42).Uint32(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        w.Double(easting + i).Double(6098765.0);
        if (hasZ) w.Double(z);
    }
    return w.Bytes();
}

TEST_F(Core, HostileAndMalformedGeometriesAreRefusedByKind) {
    struct Case {
        const char* what;
        std::string bytes;
        Failure failure;
        const char* says;
    };
    // Line(2) is whole, so the one extra byte is the only fault.
    std::string trailing = Line(2) + "x";
    std::string badOrder = Line(2);
    // EWKB's first byte is the byte order, 0 or 1; 7 is neither.
    badOrder[0] = 7;
    const std::vector<Case> cases = {
        {"a count beyond the bytes", Writer().Head(kLineString, kSk42).Uint32(0xFFFFFFFFu).Double(1).Bytes(),
         Failure::kMalformed, "claims 4294967295 points"},
        {"rings beyond the bytes", Writer().Head(kPolygon, kSk42).Uint32(0x40000000u).Bytes(), Failure::kMalformed,
         "rings"},
        {"members beyond the bytes", Writer().Head(kMultiPoint, kSk42).Uint32(1000).Bytes(), Failure::kMalformed,
         "members"},
        {"a byte after the end", trailing, Failure::kMalformed, "1 bytes follow"},
        {"a byte order of 7", badOrder, Failure::kMalformed, "byte order 7"},
        {"a member's own SRID",
         Writer().Head(kMultiPoint, kSk42).Uint32(1).Head(kPoint, kSk42).Double(20512345.0).Double(6098765.0).Bytes(),
         Failure::kMalformed, "SRID of its own"},
        {"an unknown type", Writer().Head(99, kSk42).Bytes(), Failure::kMalformed, "unknown geometry type 99"},
        {"a curve inside a collection",
         Writer().Head(kCollection, kSk42).Uint32(1).Head(kCircularString).Uint32(0).Bytes(), Failure::kNotSupported,
         "member 1 (a CircularString) of the GeometryCollection is a curve"},
        {"a curve polygon", Writer().Head(kCurvePolygon, kSk42).Uint32(0).Bytes(), Failure::kNotSupported, "curve"},
        {"nesting beyond the limit", Nested(pgext::kMaxDepth + 1), Failure::kTooComplex, "nested deeper than 32"},
        {"a vertex outside the domain", Line(2, 12345.0), Failure::kOutOfRange,
         "vertex 0 at easting 12345, northing 6098765 lies"},
        {"a Z not finite", Line(2, 20512345.0, kNan, true), Failure::kOutOfRange, "vertex 0 has Z nan"},
        {"an M not finite",
         Writer().Head(kPoint | kM, kSk42).Double(20512345.0).Double(6098765.0).Double(INFINITY).Bytes(),
         Failure::kOutOfRange, "has M inf"},
        {"a coordinate not finite",
         Writer().Head(kMultiPoint, kSk42).Uint32(1).Head(kPoint).Double(kNan).Double(6098765.0).Bytes(),
         Failure::kOutOfRange, "member 1 (a Point) of the MultiPoint: vertex 0 at easting nan"},
    };
    // Each case must fail with its kind and a message naming the fault, with the member's path for
    // nested ones.
    for (const Case& c : cases) {
        std::string out;
        const pgext::Status s = Convert(c.bytes, out);
        EXPECT_EQ(s.failure, c.failure) << c.what << ": " << s.message;
        EXPECT_NE(std::string(s.message).find(c.says), std::string::npos) << c.what << ": " << s.message;
    }
    std::string out;
    // Exactly kMaxDepth collections pass: the limit refuses only what goes deeper.
    EXPECT_TRUE(Convert(Nested(pgext::kMaxDepth), out).ok());
}

TEST_F(Core, EveryTruncationIsRefusedAsMalformed) {
    Writer w;
    // One closed Z ring of four vertices inside a multipolygon, so the cuts below fall in every
    // kind of field: header, SRID, member header, counts and doubles.
    w.Head(kMultiPolygon | kZ, kSk42).Uint32(1).Head(kPolygon | kZ).Uint32(1).Uint32(4);
    for (double e : {20512345.0, 20512445.0, 20512445.0, 20512345.0}) w.Double(e).Double(6098765.0).Double(1.0);
    const std::string& full = w.Bytes();
    std::string out;
    ASSERT_TRUE(Convert(full, out).ok());
    // Every prefix, the empty one included; ReadSrid sees it first, as the extension does, and
    // whichever call refuses it must say kMalformed.
    for (std::size_t n = 0; n < full.size(); ++n) {
        const std::string cut = full.substr(0, n);
        std::int32_t srid = 0;
        const pgext::Status read = pgext::ReadSrid(reinterpret_cast<const unsigned char*>(cut.data()), n, srid);
        const pgext::Status converted = read.ok() ? Convert(cut, out) : read;
        EXPECT_EQ(converted.failure, Failure::kMalformed) << n << " bytes: " << converted.message;
    }
}

// PostGIS's stored form (version 2, little-endian as on this machine):
// SRID 2536, flags, then the body's words and doubles.
struct Stored {
    std::string bytes;
    // Three bytes of SRID and one of flags open every body here; all that follows is appended in
    // host order.
    explicit Stored(unsigned char flags) { bytes = std::string("\x00\x09\xe8", 3) + static_cast<char>(flags); }
    Stored& Uint32(std::uint32_t v) { return bytes.append(reinterpret_cast<const char*>(&v), 4), *this; }
    Stored& Float(float v) { return bytes.append(reinterpret_cast<const char*>(&v), 4), *this; }
    Stored& Double(double v) { return bytes.append(reinterpret_cast<const char*>(&v), 8), *this; }
};

pgext::Status ConvertStored(const std::string& in, std::string& out) {
    out.assign(in.size() + pgext::kStoredGrowth, '\0');
    std::size_t size = 0;
    pgext::Job job{kSk42, 2, kZoneSrid, nullptr, nullptr};
    const pgext::Status s = pgext::ConvertStored(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                                 reinterpret_cast<unsigned char*>(out.data()), size, job);
    out.resize(size);
    return s;
}

// A polygon with a box, its hole beyond its shell: the box is the shell's,
// rounded outward to floats; then every truncation refused, and random
// bodies never read past their end (the server's test compares with
// PostGIS itself).
TEST_F(Core, TheStoredFormIsConvertedAndItsBoxRoundedOutward) {
    // The shell's Z values test rounding: 1e39 exceeds every float, while −1e-40 and 16777217
    // (2^24 + 1) lie between floats, so each bound must round outward. The ring closes on its
    // first vertex.
    const double shell[][3] = {{20512345.5, 6098765.25, 1e39},
                               {20512445.0, 6098765.0, -1e-40},
                               {20512445.0, 6098865.0, 16777217.0},
                               {20512345.5, 6098765.25, 1e39}};
    Stored polygon(0x40 | 0x04 | 0x01);  // version 2, a box, Z
    // Six zero floats as the X, Y and Z box, which the conversion must replace.
    for (int i = 0; i < 6; ++i) polygon.Float(0);
    // After the 4-byte head and the 24-byte box come the type word, the ring count and each ring's
    // vertex count, so the vertices start at 4 + 24 + 16 = 44.
    polygon.Uint32(3).Uint32(2).Uint32(4).Uint32(4);  // two rings of 4
    for (const auto& v : shell) polygon.Double(v[0]).Double(v[1]).Double(v[2]);
    // The hole lies outside the shell; the box must ignore it, so only the shell's four vertices
    // are read below.
    for (double e : {20500000.0, 20600000.0, 20600000.0, 20500000.0}) polygon.Double(e).Double(6000000.0).Double(0);
    std::string out;
    ASSERT_TRUE(ConvertStored(polygon.bytes, out).ok());
    // A version 2 input neither grows nor shrinks.
    ASSERT_EQ(out.size(), polygon.bytes.size());
    EXPECT_EQ(out.substr(0, 4), std::string("\x0d\xe2\xb1\x45", 4));  // 910001, the flags kept
    double low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int i = 0; i < 4; ++i)
        for (int d = 0; d < 3; ++d) {
            double v;
            // Vertex i's coordinate d: 44 bytes in, 24 per XYZ vertex.
            std::memcpy(&v, out.data() + 44 + 24 * i + 8 * d, 8);
            low[d] = std::min(low[d], v), high[d] = std::max(high[d], v);
        }
    float box[6];
    // The box as floats: minimum, then maximum, for each of X, Y and Z.
    std::memcpy(box, out.data() + 4, sizeof box);
    for (int d = 0; d < 3; ++d) {
        EXPECT_LE(box[2 * d], low[d]) << d;
        // The minimum must be the largest float not above the true minimum; the maximum the
        // smallest float not below, checked only where a float can hold it.
        EXPECT_GT(std::nextafterf(box[2 * d], INFINITY), low[d]) << d;  // the nearest floats
        if (high[d] < std::numeric_limits<float>::max()) {
            EXPECT_GE(box[2 * d + 1], high[d]) << d;
            EXPECT_LT(std::nextafterf(box[2 * d + 1], -INFINITY), high[d]) << d;
        }
    }
    EXPECT_EQ(box[5], std::numeric_limits<float>::max());  // 1e39 beyond a float: PostGIS's largest

    // A box PostGIS would not give a point is kept, and moved with it.
    Stored point(0x44);
    // No Z here: a 16-byte XY box, then the type and count words, so the vertex sits at 28.
    point.Float(0).Float(0).Float(0).Float(0).Uint32(1).Uint32(1).Double(20512345.0).Double(6098765.0);
    ASSERT_TRUE(ConvertStored(point.bytes, out).ok());
    double moved[2];
    float pointBox[4];
    std::memcpy(moved, out.data() + 28, 16);
    std::memcpy(pointBox, out.data() + 4, 16);
    EXPECT_EQ(out[3], 0x44);
    // The zero box cannot hold the moved point, so passing means the box was computed anew around
    // it, no wider than 4 in X and 1 in Y.
    EXPECT_TRUE(pointBox[0] <= moved[0] && moved[0] <= pointBox[1] && pointBox[1] - pointBox[0] <= 4);
    EXPECT_TRUE(pointBox[2] <= moved[1] && moved[1] <= pointBox[3] && pointBox[3] - pointBox[2] <= 1);

    // Points of NaNs lose their vertex, as PostGIS stores EWKB's POINT EMPTY.
    Stored multipoint(0x40);
    // Three point members, the middle one the only real vertex.
    multipoint.Uint32(4).Uint32(3);
    multipoint.Uint32(1).Uint32(1).Double(kNan).Double(kNan);
    multipoint.Uint32(1).Uint32(1).Double(20512345.0).Double(6098765.0);
    multipoint.Uint32(1).Uint32(1).Double(kNan).Double(kNan);
    ASSERT_TRUE(ConvertStored(multipoint.bytes, out).ok());
    Stored emptied(0x40);
    // The expected form: each NaN point becomes a point with a count of 0 and no vertex, so the
    // output is 32 bytes shorter than the input.
    emptied.Uint32(4).Uint32(3).Uint32(1).Uint32(0).Uint32(1).Uint32(1).Double(0).Double(0).Uint32(1).Uint32(0);
    ASSERT_EQ(out.size(), emptied.bytes.size());
    // Offsets 4 to 28 cover the type, the count and the first two member headers; the moved vertex
    // at 28 to 44 differs, and from 44 the emptied third member must match.
    EXPECT_EQ(out.substr(4, 24), emptied.bytes.substr(4, 24));  // up to the one vertex
    EXPECT_EQ(out.substr(44), emptied.bytes.substr(44));

    // Every prefix of the polygon, down to none, shorter than the 4-byte head included.
    for (std::size_t n = 0; n < polygon.bytes.size(); ++n) {
        const pgext::Status s = ConvertStored(polygon.bytes.substr(0, n), out);
        EXPECT_EQ(s.failure, Failure::kMalformed) << n << ": " << s.message;
    }
    // A fixed seed makes every run draw the same bodies.
    std::mt19937 random(74);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes = polygon.bytes.substr(0, 4);
        // Up to 119 bytes after a valid head, three in four below 20 so counts stay small and
        // parsing goes deep; any refusal but kInternal passes.
        for (int n = random() % 120; n > 0; --n) bytes += static_cast<char>(random() % 4 ? random() % 20 : random());
        const pgext::Status s = ConvertStored(bytes, out);
        EXPECT_NE(s.failure, Failure::kInternal) << s.message;
    }
}

TEST_F(Core, ParametersAndSourcesAreChecked) {
    std::string out;
    const double wrong = 61, right = 60;
    // Zones 4 and 0 are refused as parameters, not as out of range.
    EXPECT_EQ(Convert(Line(2), out, 4).failure, Failure::kInvalidParameter);
    EXPECT_EQ(Convert(Line(2), out, 0).failure, Failure::kInvalidParameter);
    // A meridian, when given, must equal the CRS's, 60 for kSk42; the right one changes no byte of
    // the result.
    const pgext::Status meridian = Convert(Line(2), out, 2, &wrong);
    EXPECT_EQ(meridian.failure, Failure::kInvalidParameter);
    EXPECT_NE(std::string(meridian.message).find("has the axial meridian 60, not the meridian 61"), std::string::npos)
        << meridian.message;
    std::string plain;
    ASSERT_TRUE(Convert(Line(2), plain).ok());
    ASSERT_TRUE(Convert(Line(2), out, 2, &right).ok());
    EXPECT_EQ(out, plain);

    std::int32_t srid = 0;
    // EWKB with no SRID: ReadSrid refuses it as a parameter, not as malformed.
    const std::string bare = Writer().Head(kPoint).Double(1).Double(2).Bytes();
    EXPECT_EQ(pgext::ReadSrid(reinterpret_cast<const unsigned char*>(bare.data()), bare.size(), srid).failure,
              Failure::kInvalidParameter);

    char note[512];
    // A CRS that fails Learn is not kept, so Known stays false and the extension would ask again
    // on the next row.
    const pgext::Status wgs84 = pgext::Learn(4326, "EPSG", "4326", nullptr, nullptr, note);
    EXPECT_EQ(wgs84.failure, Failure::kInvalidParameter);
    EXPECT_NE(std::string(wgs84.message).find("WGS 84"), std::string::npos) << wgs84.message;
    EXPECT_FALSE(pgext::Known(4326));
    EXPECT_EQ(pgext::Learn(20004, "EPSG", "20004", nullptr, nullptr, note).failure, Failure::kInvalidParameter)
        << "Pulkovo 1995";
    EXPECT_EQ(pgext::Learn(9999, nullptr, nullptr, nullptr, nullptr, note).failure, Failure::kInvalidParameter);
    // A row with an empty srtext and a PROJ string naming no datum is accepted, with a note that
    // it is taken as SK-42.
    ASSERT_TRUE(
        pgext::Learn(900001, "custom", "1", "", "+proj=tmerc +lon_0=63 +x_0=500000 +ellps=krass +units=m", note).ok());
    EXPECT_NE(std::string(note).find("taken as SK-42"), std::string::npos) << note;
}

TEST_F(Core, AnInterruptStopsALongConversion) {
    // A long line, so the flag is looked at before the work ends.
    const std::string line = Line(70'000);
    std::string out(line.size(), '\0');
    volatile std::sig_atomic_t interrupt = 1;
    pgext::Job job{kSk42, 2, kZoneSrid, nullptr, &interrupt};
    const auto* in = reinterpret_cast<const unsigned char*>(line.data());
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    // The flag is already set, so the first look stops the conversion.
    EXPECT_EQ(pgext::Convert(in, line.size(), to, job).failure, Failure::kInterrupted);
    // The job holds the flag's address, so clearing the variable lets the same job run to the end.
    interrupt = 0;
    EXPECT_TRUE(pgext::Convert(in, line.size(), to, job).ok());
}

TEST_F(Core, ReprojectPointIsTheToolsInsideTheDomain) {
    double northing = 0, easting = 0;
    // The arguments go to both as given; the tool names its northing x and its easting y.
    ASSERT_TRUE(pgext::ReprojectPoint(100000.0, 10000.0, 60.0, 2, northing, easting).ok());
    const geodesy::PlanePoint p = geodesy::ReprojectPoint(100000.0, 10000.0, 60.0L, "2");
    EXPECT_TRUE(testbits::SameBits(northing, p.x));
    EXPECT_TRUE(testbits::SameBits(easting, p.y));
    // An easting offset of 1e6 lies outside the domain and a NaN is out of range, not malformed;
    // zone 7 is refused as a parameter.
    EXPECT_EQ(pgext::ReprojectPoint(100000.0, 1e6, 60.0, 2, northing, easting).failure, Failure::kOutOfRange);
    EXPECT_EQ(pgext::ReprojectPoint(kNan, 0, 60.0, 2, northing, easting).failure, Failure::kOutOfRange);
    EXPECT_EQ(pgext::ReprojectPoint(0, 0, 60.0, 7, northing, easting).failure, Failure::kInvalidParameter);
}

}  // namespace
