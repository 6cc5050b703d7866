/*
 * Decides whether a stored SK-42 vertex lies where the series hold, before and after re-projection
 * into an MSK-74 zone, and words the refusal. A cheap plane test first rejects numbers that are
 * not finite or too far out in metres, so the series never run on them. The geodetic point from
 * the conversion's first half is then checked in degrees against the source's limits and, in
 * ReprojectInDomain, the zone's. Each failure becomes a DomainMiss, which DomainText turns into a
 * DomainError's message.
 */
#include "geodesy/Domain.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace geodesy {
namespace {

// Marks DomainMiss fields that could not be computed; DomainText tests them with isnan to choose
// its wording.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Added in long double and narrowed once, as the conversion itself does, so the plane test sees
// the very northing the series get.
constexpr long double kStoredNorthingOffset = 6'000'000.0L;

// Beyond these a plane point is outside the domain whatever its latitude, so
// the series are not even tried on it: 4.5° of longitude is at most 501 km
// (on the equator), and 84° of latitude 9,329 km from it.
constexpr double kPlaneEastingLimit = 502'000.0;
constexpr double kPlaneNorthingLimit = 9'400'000.0;

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

// The strict < keeps the earlier row on a tie, and a NaN longitude wins no comparison, so it gets
// the first row. At 62.5° zone 2 is 1.47° off and zone 3 1.53°, so zone 2.
const ZoneRow& NearestZone(double longitude) {
    const ZoneRow* nearest = &Msk74Zones[0];
    for (const ZoneRow& zone : Msk74Zones)
        if (std::fabs(zone.meridian - longitude) < std::fabs(nearest->meridian - longitude)) nearest = &zone;
    return *nearest;
}

std::string MeridianText(double degrees) {
    // Rounding to hundredths of a minute before splitting lets 59.99999° print as 60° rather than
    // 59°60′.
    const double minutes = std::round(std::fabs(degrees) * 60.0 * 100.0) / 100.0;
    const double whole = std::floor(minutes / 60.0);
    const double rest = minutes - whole * 60.0;
    std::string text = (degrees < 0 ? "-" : "") + Fixed(whole, 0) + "°";
    // Under half a hundredth of a minute is rounding noise and is dropped. For 58 + 2/60 the rest
    // is 2, padded and printed without decimals: "58°02′".
    if (rest >= 0.005) text += (rest < 10 ? "0" : "") + Fixed(rest, rest == std::floor(rest) ? 0 : 2) + "′";
    return text;
}

namespace {

std::string MeridianName(const DomainMiss& miss) {
    return (miss.side == DomainSide::kSource ? "the axial meridian " : "the MSK-74 zone's meridian ") +
           MeridianText(miss.meridian);
}

// The negated <= makes a NaN latitude count as beyond too.
DomainMiss Miss(DomainSide side, double meridian, double eastingKm, double longitude, double latitude) {
    const bool latitudeBeyond = !(std::fabs(latitude) <= kDomainLatitude);
    return {side, meridian, eastingKm, longitude, latitude, latitudeBeyond};
}

double LongitudeLimit(DomainSide side) { return side == DomainSide::kSource ? kSourceLongitude : kTargetLongitude; }

bool Inside(const GeodeticPoint& g, double meridian, DomainSide side) {
    return std::fabs(g.L - meridian) <= LongitudeLimit(side) && std::fabs(g.B) <= kDomainLatitude;
}

}  // namespace

// Four forms, in this order: not finite (eastingKm NaN), a latitude past 84°, one only inferred
// from the northing, else the distance from the meridian, e.g. "lies 290.0 km (4.53°) east of the
// axial meridian 60°; the conversion holds within 4.5° of it".
std::string DomainText(const DomainMiss& miss) {
    if (std::isnan(miss.eastingKm)) return "is not a finite number";
    const std::string verb = miss.side == DomainSide::kSource ? "lies " : "would lie ";
    if (miss.latitudeBeyond && !std::isnan(miss.latitude))
        return verb + "at latitude " + Fixed(miss.latitude, 2) + "°; the conversion holds to " +
               Fixed(kDomainLatitude, 0) + "° north or south";
    if (miss.latitudeBeyond)
        return verb + "beyond latitude " + Fixed(kDomainLatitude, 0) + "° (its northing is past the pole's); " +
               "the conversion holds to " + Fixed(kDomainLatitude, 0) + "° north or south";
    std::string text = verb + Fixed(std::fabs(miss.eastingKm), 1) + " km";
    if (!std::isnan(miss.longitude)) text += " (" + Fixed(std::fabs(miss.longitude), 2) + "°)";
    const double limit = LongitudeLimit(miss.side);
    text += std::string(miss.eastingKm < 0 ? " west" : " east") + " of " + MeridianName(miss) +
            "; the conversion holds within " + Fixed(limit, limit == std::floor(limit) ? 0 : 1) + "° of it";
    return text;
}

DomainError::DomainError(const DomainMiss& miss) : std::runtime_error(DomainText(miss)), miss_(miss) {}

namespace {

// The plane test; the miss when it fails.
bool InSourcePlane(double X, double Y, double meridian, DomainMiss* miss) {
    // Tested in this order, so a vertex past both limits is reported as beyond latitude; only
    // eastingKm is known here.
    const double x = static_cast<double>(X + kStoredNorthingOffset);
    if (!std::isfinite(x) || !std::isfinite(Y)) {
        if (miss) *miss = {DomainSide::kSource, meridian, kNaN, kNaN, kNaN, false};
        return false;
    }
    if (!(std::fabs(x) <= kPlaneNorthingLimit)) {
        if (miss) *miss = {DomainSide::kSource, meridian, Y / 1000.0, kNaN, kNaN, true};
        return false;
    }
    if (!(std::fabs(Y) <= kPlaneEastingLimit)) {
        if (miss) *miss = {DomainSide::kSource, meridian, Y / 1000.0, kNaN, kNaN, false};
        return false;
    }
    return true;
}

}  // namespace

// *miss is written only when false is returned and miss is not null.
bool InSourceDomain(double X, double Y, long double sourceMeridian, DomainMiss* miss) {
    const double meridian = static_cast<double>(sourceMeridian);
    if (!InSourcePlane(X, Y, meridian, miss)) return false;
    // The same first half ReprojectInDomain runs, so both decide alike.
    const GeodeticPoint g = PlaneToGeodetic(static_cast<double>(X + kStoredNorthingOffset), Y, sourceMeridian);
    if (Inside(g, meridian, DomainSide::kSource)) return true;
    if (miss) *miss = Miss(DomainSide::kSource, meridian, Y / 1000.0, g.L - meridian, g.B);
    return false;
}

// One pass of the series, ReprojectPoint's own: the geodetic point between
// its halves is what both ends are checked on. Inside the plane test no
// step can fault, so the result is looked at only once it is known good.
PlanePoint ReprojectInDomain(double X, double Y, long double sourceMeridian, std::string_view zoneText) {
    // Looked up first, so an unknown zone is reported before any other fault.
    const ZoneRow* zone = ZoneParameters(zoneText);
    if (!zone) throw UnknownZoneError("Неизвестный номер зоны '" + std::string(zoneText) + "'");
    // Not a number at all: the conversion's own fault, as ReprojectPoint says it.
    if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(static_cast<double>(sourceMeridian)))
        return ReprojectPoint(X, Y, sourceMeridian, zoneText);
    const double meridian = static_cast<double>(sourceMeridian);
    DomainMiss miss{};
    if (!InSourcePlane(X, Y, meridian, &miss)) throw DomainError(miss);
    GeodeticPoint g;
    // One pass gives both p and g; p is returned unchanged, so its bits are ReprojectPoint's.
    const PlanePoint p = detail::Reproject(X, Y, sourceMeridian, *zone, g);
    if (!Inside(g, meridian, DomainSide::kSource))
        throw DomainError(Miss(DomainSide::kSource, meridian, Y / 1000.0, g.L - meridian, g.B));
    if (!Inside(g, zone->meridian, DomainSide::kTarget)) {
        const double easting = GeodeticToPlane(g.B, g.L, zone->meridian).y;
        throw DomainError(Miss(DomainSide::kTarget, zone->meridian, easting / 1000.0, g.L - zone->meridian, g.B));
    }
    return p;
}

}  // namespace geodesy
