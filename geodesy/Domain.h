// Where the series of Geodesy.h hold, and the re-projection that refuses a
// vertex outside that domain at either end.
//
// Measured against PROJ's transverse Mercator (its exact Poder/Engsager
// algorithm) on the Krassovsky ellipsoid, every 0.05° of longitude from the
// axial meridian at latitudes 0°–84° (bench/DomainCurve.cpp prints the
// table). Both directions share a term in latitude (0.18 m of northing at
// 55°) that cancels in a re-projection's northing. Beyond it, the
// plane-to-geodetic series stay within 16 mm of PROJ up to 4.5° from the
// meridian (7 mm at latitudes 50°–60°) and the geodetic-to-plane ones within
// 17 mm up to 5.5° (12 mm at 50°–60°); past that both depart fast (the first
// 65 mm at 6°, 0.17 m at 7°). The shared term also turns the easting by about
// 2.6 mm per degree between the source's and the zone's meridian (at 55°),
// so a re-projection inside the domain at both ends is within 37 mm of
// PROJ's (33 mm at 50°–60°; 28 mm for points within 3° of both).
//
// The domain: before conversion, longitudes within kSourceLongitude of the
// source's axial meridian; after, within kTargetLongitude of the MSK-74
// zone's; latitudes within kDomainLatitude of the equator. A vertex of SK-42
// data outside it is nearly always a slip (a wrong meridian or zone, numbers
// without the zone number their CRS's false easting has), so it is refused
// rather than converted.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "geodesy/Geodesy.h"

namespace geodesy {

inline constexpr double kSourceLongitude = 4.5;  // degrees either side of the source's axial meridian
inline constexpr double kTargetLongitude = 5.5;  // degrees either side of the zone's meridian
inline constexpr double kDomainLatitude = 84.0;  // degrees north or south

// Which end of a re-projection left the domain: the source's axial meridian
// (before conversion) or the MSK-74 zone's (after).
enum class DomainSide { kSource, kTarget };

struct DomainMiss {
    DomainSide side;
    double meridian;      // degrees: the source's axial meridian or the zone's
    double eastingKm;     // signed distance from that meridian along the plane; NaN for a vertex not finite
    double longitude;     // signed degrees from that meridian; NaN when too far to be computed
    double latitude;      // degrees; NaN when too far to be computed
    bool latitudeBeyond;  // the latitude is out, not (only) the longitude
};

// A vertex outside the domain. The message says where it lies and where the
// series hold, e.g. "lies 512.3 km (7.41°) east of the axial meridian 63°;
// the conversion holds within 4.5° of it"; callers put the layer, feature and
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

// The MSK-74 zone whose meridian is nearest to a longitude (degrees): the
// zone data too far from the chosen one were likely meant for.
const ZoneRow& NearestZone(double longitude);

// A meridian as maps write it: "58°02′", "60°".
std::string MeridianText(double degrees);

// Whether a stored SK-42 vertex (X = northing − 6,000,000 m, Y = easting
// from sourceMeridian, metres) lies in the domain about its meridian; the
// miss when it does not.
bool InSourceDomain(double X, double Y, long double sourceMeridian, DomainMiss* miss = nullptr);

// ReprojectPoint, bit for bit, for a vertex inside the domain at both ends;
// throws DomainError for one outside it (before or after conversion),
// UnknownZoneError for a zone text that names no zone, and FloatingPointError
// as ReprojectPoint does for an argument that is not finite.
PlanePoint ReprojectInDomain(double X, double Y, long double sourceMeridian, std::string_view zoneText);

}  // namespace geodesy
