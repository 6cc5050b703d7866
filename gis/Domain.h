// The series' domain (geodesy/Domain.h) as the GIS code applies it to
// files: a quick test that passes nearly every vertex of real data without
// evaluating the series a second time, and the refusal of a vertex outside
// it with its likely cause, so a slip (numbers without their zone number,
// a wrong .prj, a wrong zone) is named rather than converted.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "geodesy/Domain.h"
#include "geodesy/Geodesy.h"

namespace gis {

// Which stored vertices (X = northing − 6,000,000 m, Y = easting from the
// meridian) lie surely inside the domain about one source meridian and, for
// a conversion, one MSK-74 zone: by bands of northing, the largest easting
// east and west that stays inside with a margin. A vertex it does not pass
// may still be inside: ask geodesy's exact check (InSourceDomain,
// ReprojectInDomain), which then decides.
class DomainGate {
public:
    explicit DomainGate(long double meridian, const geodesy::ZoneRow* zone = nullptr);

    bool SurelyInside(double X, double Y) const {
        const double band = (X + kBase) * kPerBand;
        if (!(band >= 0 && band < kBands)) return false;
        const Limit& limit = (*limits_)[static_cast<std::size_t>(band)];
        return Y <= limit.east && -Y <= limit.west;
    }

    struct Limit {
        double east, west;  // metres from the meridian; -infinity: none passes
    };
    static constexpr double kBandMetres = 100'000.0;
    static constexpr int kBands = 94;  // to 9,400 km, past latitude 84°
    using Limits = std::array<Limit, kBands>;

private:
    static constexpr double kBase = 6'000'000.0;
    static constexpr double kPerBand = 1.0 / kBandMetres;
    std::shared_ptr<const Limits> limits_;
};

// The likely cause of a vertex outside the domain, from what its CRS says
// (false easting) and its raw easting: "the numbers lack the zone number 20
// that the CRS's false easting 20,500,000 has", the zone number carried or
// another zone's, swapped axes; for the zone's side the MSK-74 zone nearest
// to the data; else a wrong meridian or CRS.
std::string LikelyCause(const geodesy::DomainMiss& miss, double falseEasting, double easting, double northing);

// A vertex's refusal: "vertex 3 at easting …, northing … lies …; the
// conversion holds within …; likely …".
std::string OutsideDomain(const geodesy::DomainMiss& miss, std::size_t index, double falseEasting, double easting,
                          double northing);

// 20,500,000: metres rounded, thousands grouped.
std::string GroupedMetres(double metres);

}  // namespace gis
