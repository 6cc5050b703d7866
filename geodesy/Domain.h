// Where the series of Geodesy.h hold, and the re-projection that refuses a
// vertex outside that domain at either end.
//
// Measured against PROJ's transverse Mercator (its exact Poder/Engsager
// algorithm) on the Krassovsky ellipsoid, every 0.5° of longitude from the
// axial meridian and latitudes 0°–88° (bench/geodesy prints the table):
// apart from a term in latitude that both directions share and that cancels
// in a re-projection (0.18 m at 55°, under 1 mm left), each direction stays
// within 12 mm of PROJ up to 4° from the meridian at any latitude (7.5 mm at
// latitudes 50°–60°), then departs fast: 23 mm at 5°, 0.16 m at 7°, 0.84 m at
// 9°. A re-projection inside the domain at both ends is within 25 mm of
// PROJ's (15 mm at 50°–60°).
//
// The domain: longitudes within kDomainLongitude of the axial meridian, at
// latitudes within kDomainLatitude of the equator. A vertex of SK-42 data
// outside it is nearly always a slip (a wrong meridian or zone, numbers
// without the zone number their CRS's false easting has), so it is refused
// rather than converted.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "geodesy/Geodesy.h"

namespace geodesy {

inline constexpr double kDomainLongitude = 4.0;  // degrees either side of the axial meridian
inline constexpr double kDomainLatitude = 84.0;  // degrees north or south

// Which end of a re-projection left the domain: the source's axial meridian
// (before conversion) or the MSK-74 zone's (after).
enum class DomainSide { kSource, kTarget };

struct DomainMiss {
    DomainSide side;
    double meridian;      // degrees: the source's axial meridian or the zone's
    double eastingKm;     // signed distance from that meridian along the plane
    double longitude;     // signed degrees from that meridian; NaN when too far to be computed
    double latitude;      // degrees; NaN when too far to be computed
    bool latitudeBeyond;  // the latitude is out, not (only) the longitude
};

// A vertex outside the domain. The message says where it lies and where the
// series hold, e.g. "lies 512.3 km (7.41°) east of the axial meridian 63°;
// the conversion holds within 4° of it"; callers put the layer, feature and
// vertex before it and the likely cause after it.
class DomainError : public std::runtime_error {
public:
    explicit DomainError(const DomainMiss& miss);
    const DomainMiss& miss() const noexcept { return miss_; }

private:
    DomainMiss miss_;
};

// The message of a DomainError for miss.
std::string DomainText(const DomainMiss& miss);

// Whether a stored SK-42 vertex (X = northing − 6,000,000 m, Y = easting
// from sourceMeridian, metres) lies in the domain about its meridian; the
// miss when it does not.
bool InSourceDomain(double X, double Y, long double sourceMeridian, DomainMiss* miss = nullptr);

// ReprojectPoint, bit for bit, for a vertex inside the domain at both ends;
// throws DomainError for one outside it (before or after conversion) and
// UnknownZoneError for a zone text that names no zone.
PlanePoint ReprojectInDomain(double X, double Y, long double sourceMeridian, std::string_view zoneText);

}  // namespace geodesy
