// Gauss–Krüger conversions on the Krassovsky ellipsoid with fixed-coefficient
// series, and the re-projection of a stored SK-42 vertex into an MSK-74 zone.
//
// Units: plane coordinates in metres, northing (x) first and easting (y)
// second; geodetic coordinates and axial meridians in decimal degrees.
//
// Precision: every intermediate is held in x87 extended precision (64-bit
// significand, `long double` with GCC on x86-64); each result is rounded to
// double once, as the last step. The series are a closed model, not an
// approximation of an exact one to be refined: their coefficients and the
// constant Rho below are the whole of it, and results are reproducible to
// the bit on one build and one maker's x87 unit. Sine and cosine come from
// that unit's FSINCOS, as on the original platform, and Intel's and AMD's
// differ in the last bits of some readings: about one result in 50,000 then
// differs by an ulp or two between such machines (the Linux and Windows
// builds agree on one machine).
//
// Domain: the series hold within 4.5° (plane to geodetic) and 5.5° (geodetic
// to plane) of longitude of the axial meridian, to latitude 84° (measured;
// geodesy/Domain.h). These functions do not check
// it, as the original did not; ReprojectInDomain does.
//
// Failures: a floating-point invalid operation, division by zero or overflow
// throws FloatingPointError; so does a result that is not finite (a NaN or an
// infinity that came in as an argument), so no such value can be handed on.
// Underflow and inexact results pass.
#pragma once

#include <stdexcept>
#include <string_view>

namespace geodesy {

struct GeodeticPoint {
    double B;
    double L;
};  // degrees
struct PlanePoint {
    double x;
    double y;
};  // metres, northing first

// An arithmetic fault of the conversion; the message is one of
// "Invalid floating point operation", "Floating point division by zero",
// "Floating point overflow".
class FloatingPointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A zone text that names no MSK-74 zone.
class UnknownZoneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Arc seconds in a radian as these series use it. It is 206264.8 to seven
// figures, deliberately not 648000/pi (206264.806...): the series were fitted
// with this value and the worked values depend on it.
inline constexpr long double Rho = 206264.800023606351L;

// Full plane northing x (from the equator) and easting y (from the axial
// meridian L0, no false easting) to latitude B and longitude L.
GeodeticPoint PlaneToGeodetic(double x, double y, long double L0);

// Latitude B and longitude L to the full plane northing and easting about
// the axial meridian L0.
PlanePoint GeodeticToPlane(double B, double L, double L0);

// The MSK-74 zone table: one row a zone, keyed by the exact zone text.
// meridian: the axial meridian in decimal degrees, as the double the series
// take (58°02′ is 58 + 2/60). eastingBase: metres.
struct ZoneRow {
    std::string_view text;
    double meridian;
    double eastingBase;
};
inline constexpr ZoneRow Msk74Zones[] = {
    {"1", 58.0 + 2.0 / 60.0, 1'000'000.0},
    {"2", 61.0 + 2.0 / 60.0, 2'000'000.0},
    {"3", 64.0 + 2.0 / 60.0, 3'000'000.0},
};

// Metres, exact: an MSK-74 northing is the Gauss–Krüger one less
// ZoneFalseNorthing; an easting is the row's eastingBase plus
// ZoneEastingOffset plus the easting from the zone's meridian.
inline constexpr long double ZoneFalseNorthing = 5'509'414.69L;
inline constexpr long double ZoneEastingOffset = 300'000.0L;

// The row's false easting in metres, as a CRS definition states it.
constexpr double ZoneFalseEasting(const ZoneRow& zone) {
    return static_cast<double>(zone.eastingBase + ZoneEastingOffset);
}

const ZoneRow* ZoneParameters(std::string_view zoneText);  // nullptr when no row matches

// A vertex as the host stores it (X = northing − 6,000,000 m, Y = easting from
// sourceMeridian) to the MSK-74 northing and easting of the zone named by
// zoneText. Throws UnknownZoneError with "Неизвестный номер зоны '<text>'"
// when zoneText names no zone.
PlanePoint ReprojectPoint(double X, double Y, long double sourceMeridian, std::string_view zoneText);

namespace detail {
// ReprojectPoint for a zone's row, with the geodetic point between the two
// conversions in g, for the domain's check.
PlanePoint Reproject(double X, double Y, long double sourceMeridian, const ZoneRow& zone, GeodeticPoint& g);
}  // namespace detail

}  // namespace geodesy
