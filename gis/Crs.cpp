#include "gis/Crs.h"

#include <ogr_srs_api.h>

#include <cmath>
#include <cstdio>

#include "geodesy/Geodesy.h"
#include "gis/Gdal.h"

namespace gis {
namespace {

constexpr double kKrassovskyA = 6378245.0;
constexpr double kKrassovskyInverseF = 298.3;

// The Pulkovo 1942 geographic system: Krassovsky, Greenwich, degrees.
constexpr int kSk42Epsg = 4284;

constexpr std::string_view kMsk74Prefix = "msk74-";

// The zone texts, each after prefix: "1, 2 and 3".
std::string Msk74ZoneList(std::string_view prefix, std::string_view lastJoin) {
    std::string list;
    for (std::size_t i = 0; i < std::size(geodesy::Msk74Zones); ++i) {
        if (i > 0) list += i + 1 == std::size(geodesy::Msk74Zones) ? lastJoin : ", ";
        list += std::string(prefix) + std::string(geodesy::Msk74Zones[i].text);
    }
    return list;
}

void Need(bool ok, const OGRSpatialReference& srs, const std::string& found) {
    if (!ok)
        throw GisError("its CRS is " + Describe(srs) + " (" + found +
                       "); the host needs SK-42 Gauss–Krüger: a transverse Mercator on the Krassovsky ellipsoid with "
                       "scale 1, latitude of origin 0 and false northing 0, in metres");
}

}  // namespace

std::string Describe(const OGRSpatialReference& srs) {
    if (const char* name = srs.GetName(); name && *name) return Quoted(name);
    return srs.IsGeographic() ? "a geographic CRS" : srs.IsProjected() ? "a projected CRS" : "a CRS";
}

SourceCrs CheckSourceCrs(const OGRSpatialReference& srs) {
    Need(srs.IsProjected(), srs, srs.IsGeographic() ? "geographic, in degrees" : "not a projected CRS");
    const char* method = srs.GetAttrValue("PROJECTION");
    const std::string projection = method ? method : "none";
    Need(projection == SRS_PT_TRANSVERSE_MERCATOR, srs, "projection " + projection);
    OGRErr err = OGRERR_NONE;
    const double a = srs.GetSemiMajor(&err), inverseF = srs.GetInvFlattening(&err);
    Need(std::fabs(a - kKrassovskyA) < 1e-3 && std::fabs(inverseF - kKrassovskyInverseF) < 1e-9, srs,
         "ellipsoid a = " + Number(a) + " m, 1/f = " + Number(inverseF) + "; Krassovsky is 6378245, 298.3");
    const double scale = srs.GetNormProjParm(SRS_PP_SCALE_FACTOR, 1.0);
    Need(scale == 1.0, srs, "scale " + Number(scale));
    const double latitude = srs.GetNormProjParm(SRS_PP_LATITUDE_OF_ORIGIN, 0.0);
    Need(latitude == 0.0, srs, "latitude of origin " + Number(latitude));
    const double northing = srs.GetNormProjParm(SRS_PP_FALSE_NORTHING, 0.0);
    Need(northing == 0.0, srs, "false northing " + Number(northing) + " m");
    const double metres = srs.GetLinearUnits();
    Need(metres == 1.0, srs, "units of " + Number(metres) + " m");
    SourceCrs crs;
    crs.srs = srs;
    crs.srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    crs.centralMeridian = srs.GetNormProjParm(SRS_PP_CENTRAL_MERIDIAN, 0.0);
    crs.falseEasting = srs.GetNormProjParm(SRS_PP_FALSE_EASTING, 0.0);
    return crs;
}

OGRSpatialReference CrsFromText(const std::string& text) {
    UseGdal();
    OGRSpatialReference srs;
    ClearGdalError();
    if (srs.SetFromUserInput(text.c_str()) != OGRERR_NONE) {
        const std::string why = LastGdalError();
        throw GisError("'" + text + "' is no CRS GDAL knows" + (why.empty() ? "" : ": " + why));
    }
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

const geodesy::ZoneRow* Msk74ZoneNamed(std::string_view crs) {
    if (!crs.starts_with(kMsk74Prefix)) return nullptr;
    return geodesy::ZoneParameters(crs.substr(kMsk74Prefix.size()));
}

std::string Msk74ZoneNames() { return Msk74ZoneList(kMsk74Prefix, " or "); }

std::string Msk74ZoneTexts() { return Msk74ZoneList("", " or "); }

OGRSpatialReference Msk74Zone(int zone) {
    if (zone < 1 || zone > static_cast<int>(std::size(geodesy::Msk74Zones)))
        throw GisError("MSK-74 has zones " + Msk74ZoneList("", " and ") + ", not " + std::to_string(zone));
    return Msk74Zone(geodesy::Msk74Zones[zone - 1]);
}

OGRSpatialReference Msk74Zone(const geodesy::ZoneRow& zone) {
    UseGdal();
    OGRSpatialReference srs;
    srs.importFromEPSG(kSk42Epsg);
    const std::string name = "MSK-74 zone " + std::string(zone.text);
    srs.SetProjCS(name.c_str());
    srs.SetTM(0.0, zone.meridian, 1.0, geodesy::ZoneFalseEasting(zone),
              -static_cast<double>(geodesy::ZoneFalseNorthing));
    srs.SetLinearUnits(SRS_UL_METER, 1.0);
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

}  // namespace gis
