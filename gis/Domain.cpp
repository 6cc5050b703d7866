#include "gis/Domain.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "gis/Gdal.h"

namespace gis {
namespace {

// Kept inside the exact check's bounds by this much, so that the series'
// millimetres and the band's corner never decide a vertex near the edge.
constexpr double kMarginDegrees = 1e-3;
// The exact check refuses a plane easting past 502 km unseen.
constexpr double kEastingCap = 501'000.0;
constexpr int kSteps = 25;  // bisection to 1.5 cm

// A zone number's place in a Gauss–Krüger easting, and the 3° zones'
// count (the 6° ones are fewer).
constexpr double kZonePlace = 1'000'000.0;
constexpr double kZoneCentre = 500'000.0;
constexpr int kLastZone = 120;

constexpr double kNone = -HUGE_VAL;

// The largest easting at northing x (east, or west when sign is −1) whose
// longitude stays within reach degrees of meridian.
double EastingWithin(double x, double sign, long double meridian, double reach) {
    auto inside = [&](double y) {
        const geodesy::GeodeticPoint g = geodesy::PlaneToGeodetic(x, sign * y, meridian);
        return std::fabs(g.L - static_cast<double>(meridian)) <= reach;
    };
    if (inside(kEastingCap)) return kEastingCap;
    double in = 0, out = kEastingCap;
    for (int i = 0; i < kSteps; ++i) {
        const double mid = (in + out) / 2;
        (inside(mid) ? in : out) = mid;
    }
    return in;
}

// Each band's limits: its top northing is its worst (longitude grows with
// the northing at a given easting, north of the equator).
std::shared_ptr<const DomainGate::Limits> Compute(long double meridian, const geodesy::ZoneRow* zone) {
    auto limits = std::make_shared<DomainGate::Limits>();
    const double m = static_cast<double>(meridian);
    double east = geodesy::kSourceLongitude, west = geodesy::kSourceLongitude;
    if (zone) {
        east = std::min(east, zone->meridian - m + geodesy::kTargetLongitude);
        west = std::min(west, m - zone->meridian + geodesy::kTargetLongitude);
    }
    east -= kMarginDegrees, west -= kMarginDegrees;
    for (int b = 0; b < DomainGate::kBands; ++b) {
        DomainGate::Limit& limit = (*limits)[b];
        limit = {kNone, kNone};
        if (!(east > 0 && west > 0 && std::isfinite(m))) continue;
        const double top = (b + 1) * DomainGate::kBandMetres;
        try {
            if (!(geodesy::PlaneToGeodetic(top, 0.0, meridian).B <= geodesy::kDomainLatitude - kMarginDegrees))
                continue;
            limit = {EastingWithin(top, 1, meridian, east), EastingWithin(top, -1, meridian, west)};
        } catch (const std::exception&) {
            limit = {kNone, kNone};  // the exact check decides
        }
    }
    return limits;
}

std::string Fixed(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// The zone number a false easting has (20 for 20,500,000), 0 for 500,000,
// −1 for another.
int ZoneOfFalseEasting(double falseEasting) {
    const double zone = (falseEasting - kZoneCentre) / kZonePlace;
    return zone >= 0 && zone <= kLastZone && zone == std::floor(zone) ? static_cast<int>(zone) : -1;
}

// The zone number an easting carries in front (20 for 20,512,345), 0 for
// none (512,345), −1 for what is no Gauss–Krüger easting.
int ZoneOfEasting(double easting) {
    if (!(easting >= 0 && easting < (kLastZone + 1) * kZonePlace)) return -1;
    return static_cast<int>(std::floor(easting / kZonePlace));
}

std::string ZoneName(double meridian) {
    for (const auto& zone : geodesy::Msk74Zones)
        if (zone.meridian == meridian) return "MSK-74 zone " + std::string(zone.text);
    return "the zone";
}

}  // namespace

DomainGate::DomainGate(long double meridian, const geodesy::ZoneRow* zone) {
    static std::mutex lock;
    static std::map<std::pair<long double, const geodesy::ZoneRow*>, std::shared_ptr<const Limits>> known;
    const std::lock_guard guard(lock);
    auto& limits = known[{meridian, zone}];
    if (!limits) limits = Compute(meridian, zone);
    limits_ = limits;
}

std::string GroupedMetres(double metres) {
    std::string digits = Fixed(std::fabs(metres));
    if (digits.find_first_not_of("0123456789") != std::string::npos) return Number(metres);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
    return (metres < 0 && digits != "0" ? "-" : "") + digits;
}

std::string LikelyCause(const geodesy::DomainMiss& miss, double falseEasting, double easting, double northing) {
    if (miss.side == geodesy::DomainSide::kTarget) {
        if (!std::isnan(miss.longitude) && !miss.latitudeBeyond) {
            const geodesy::ZoneRow& nearest = geodesy::NearestZone(miss.meridian + miss.longitude);
            if (nearest.meridian != miss.meridian)
                return ZoneName(miss.meridian) + " is too far from these data; zone " + std::string(nearest.text) +
                       "'s meridian is nearest";
            return "these data lie beyond every MSK-74 zone; a wrong CRS or axial meridian";
        }
        return "a wrong CRS or axial meridian";
    }
    const double meridian = miss.meridian;
    const bool swapped = std::isfinite(easting) && std::isfinite(northing) &&
                         geodesy::InSourceDomain(easting - 6'000'000.0, northing - falseEasting, meridian);
    if (swapped) return "the easting and the northing are swapped (the source's axis order)";
    if (miss.latitudeBeyond)
        return "the northing " + GroupedMetres(northing) +
               " is no SK-42 northing; a wrong CRS, units or axis order";
    const int crsZone = ZoneOfFalseEasting(falseEasting), dataZone = ZoneOfEasting(easting);
    const std::string fe = GroupedMetres(falseEasting);
    if (crsZone > 0 && dataZone == 0)
        return "the numbers lack the zone number " + std::to_string(crsZone) + " that the CRS's false easting " + fe +
               " has";
    if (crsZone == 0 && dataZone > 0)
        return "the numbers carry the zone number " + std::to_string(dataZone) + " (easting " +
               GroupedMetres(easting) + ") that the CRS's false easting " + fe + " lacks";
    if (crsZone > 0 && dataZone > 0 && crsZone != dataZone)
        return "the numbers are of zone " + std::to_string(dataZone) + " but the CRS is of zone " +
               std::to_string(crsZone) + " (false easting " + fe + ")";
    return "a wrong CRS or axial meridian for these data";
}

std::string OutsideDomain(const geodesy::DomainMiss& miss, std::size_t index, double falseEasting, double easting,
                          double northing) {
    return "vertex " + std::to_string(index) + " at easting " + Number(easting) + ", northing " + Number(northing) +
           " " + geodesy::DomainText(miss) + "; likely " + LikelyCause(miss, falseEasting, easting, northing);
}

}  // namespace gis
