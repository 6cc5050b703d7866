/*
 * Accepts or refuses a source CRS as SK-42 Gauss–Krüger, reads its axial meridian and false
 * easting, and decides whether a CRS a source states agrees with one given on the command line. It
 * also parses user CRS text and builds the MSK-74 zone CRSs from the geodesy zone table.
 * CheckSourceCrs runs its Need checks in a fixed order, so the first failing property is the one
 * reported. The datum is squeezed to a plain name and sorted into none, SK-42's or another;
 * another is refused with an EPSG code found by Sk42Code. CheckSourceCrs, CrsFromText and
 * Msk74Zone set traditional GIS axis order, easting first, on the CRS they return.
 */
#include "gis/Crs.h"

#include <cpl_error.h>
#include <ogr_srs_api.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include "geodesy/Geodesy.h"
#include "gis/Gdal.h"

namespace gis {
namespace {

// Krassovsky ellipsoid; CheckSourceCrs accepts a within 1 mm and 1/f within 1e-9.
constexpr double kKrassovskyA = 6378245.0;
constexpr double kKrassovskyInverseF = 298.3;

// The Pulkovo 1942 geographic system: Krassovsky, Greenwich, degrees.
constexpr int kSk42Epsg = 4284;

// Zone names on the command line are this prefix plus the table's text, matched case-sensitively.
constexpr std::string_view kMsk74Prefix = "msk74-";

// The zone texts, each after prefix: "1, 2 and 3".
std::string Msk74ZoneList(std::string_view prefix, std::string_view lastJoin) {
    std::string list;
    for (std::size_t i = 0; i < std::size(geodesy::Msk74Zones); ++i) {
        // The last join goes only before the final text: with prefix "msk74-" and three rows this
        // gives "msk74-1, msk74-2 or msk74-3", and a single row gets no join at all.
        if (i > 0) list += i + 1 == std::size(geodesy::Msk74Zones) ? lastJoin : ", ";
        list += std::string(prefix) + std::string(geodesy::Msk74Zones[i].text);
    }
    return list;
}

// The message always restates the whole requirement after what was found, so a user sees every
// condition, not just the failing one.
void Need(bool ok, const OGRSpatialReference& srs, const std::string& found) {
    if (!ok)
        throw GisError("its CRS is " + Describe(srs) + " (" + found +
                       "); SK-42 Gauss–Krüger is needed: a transverse Mercator on the Krassovsky ellipsoid with "
                       "scale 1, latitude of origin 0 and false northing 0, in metres");
}

// A datum's name as written in any of GDAL's, ESRI's or EPSG's ways:
// lower case, letters and digits only ("Pulkovo_1942", "D_Pulkovo_1942",
// "Pulkovo 1942" are all "pulkovo1942", and "dpulkovo1942" for ESRI's).
std::string Squeezed(const char* name) {
    std::string squeezed;
    // A null name squeezes to "", which NamesNoDatum treats as no datum. The cast to unsigned char
    // keeps isalnum and tolower defined for bytes above 127.
    for (const char* c = name ? name : ""; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return squeezed;
}

constexpr const char* kSk42Datum = "6284";  // EPSG's Pulkovo 1942

// An EPSG datum code decides alone: an EPSG datum other than 6284 is refused even if its name
// squeezes to pulkovo1942. Without an authority, the name decides.
bool IsSk42Datum(const OGRSpatialReference& srs, const std::string& squeezed) {
    const char* authority = srs.GetAuthorityName("DATUM");
    const char* code = srs.GetAuthorityCode("DATUM");
    if (authority && code && std::string(authority) == "EPSG") return std::string(code) == kSk42Datum;
    return squeezed == "pulkovo1942" || squeezed == "dpulkovo1942";
}

// What GDAL calls a datum it was not told of: a PROJ string's "Unknown based
// on Krassovsky, 1942 ellipsoid", ESRI's "Not specified (based on …)".
bool NamesNoDatum(const std::string& squeezed) {
    // Empty covers a CRS with no DATUM node at all.
    return squeezed.empty() || squeezed.starts_with("unknown") || squeezed.starts_with("notspecified") ||
           squeezed == "unnamed" || squeezed == "none";
}

// EPSG's SK-42 Gauss–Krüger CRS of this meridian and false easting, for a
// message: the 6° and 3° zones with their number, the 3° ones without.
std::string Sk42Code(double meridian, double falseEasting) {
    // Example: false easting 10,500,000 gives zone 10 and candidates 28410 and 2526, and meridian
    // 60 adds 2582 + 13 = 2595. Truncation may guess wrong, but each candidate is verified below.
    const double zone = (falseEasting - 500'000.0) / 1'000'000.0;
    std::vector<int> candidates{28400 + static_cast<int>(zone), 2516 + static_cast<int>(zone),
                                2582 + static_cast<int>((meridian - 21) / 3)};
    for (int code : candidates) {
        OGRSpatialReference srs;
        // A code that does not exist is no error of the user's: kept from our handler and GDAL's state.
        const CPLErrorStateBackuper state;
        const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        if (code <= 0 || srs.importFromEPSG(code) != OGRERR_NONE) continue;
        const char* datum = srs.GetAuthorityCode("DATUM");
        // Parameters default to NaN, so a code lacking one never compares equal. The meridian and
        // false easting must match exactly, not nearly.
        if (srs.IsProjected() && datum && std::string(datum) == kSk42Datum &&
            srs.GetNormProjParm(SRS_PP_CENTRAL_MERIDIAN, NAN) == meridian &&
            srs.GetNormProjParm(SRS_PP_FALSE_EASTING, NAN) == falseEasting)
            return "EPSG:" + std::to_string(code);
    }
    // No candidate matched; the caller then words the advice without a code.
    return "";
}

}  // namespace

std::string Describe(const OGRSpatialReference& srs) {
    if (const char* name = srs.GetName(); name && *name) return Quoted(name);
    return srs.IsGeographic() ? "a geographic CRS" : srs.IsProjected() ? "a projected CRS" : "a CRS";
}

// A missing scale reads as 1 and a missing latitude or false northing as 0, so an absent parameter
// passes those checks.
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
    // A copy is taken, so the caller's srs keeps its own axis order while the copy reads easting
    // first.
    crs.srs = srs;
    crs.srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    crs.centralMeridian = srs.GetNormProjParm(SRS_PP_CENTRAL_MERIDIAN, 0.0);
    crs.falseEasting = srs.GetNormProjParm(SRS_PP_FALSE_EASTING, 0.0);
    // Checked after reading: a meridian of 200 is refused even though everything else passed.
    Need(std::fabs(crs.centralMeridian) <= 180, srs,
         "central meridian " + Number(crs.centralMeridian) + "°, which is no longitude (−180° to 180°)");
    const char* datum = srs.GetAttrValue("DATUM");
    const std::string squeezed = Squeezed(datum);
    // No datum is accepted but remembered for DatumNote; SK-42's passes silently; any other named
    // datum is refused.
    if (NamesNoDatum(squeezed)) {
        crs.unnamedDatum = datum ? datum : "";
    } else if (!IsSk42Datum(srs, squeezed)) {
        const std::string code = Sk42Code(crs.centralMeridian, crs.falseEasting);
        throw GisError("its CRS " + Describe(srs) + " is on the datum " + Quoted(datum) +
                       ", not SK-42's (Pulkovo 1942): the same ellipsoid, but the same place has other numbers; "
                       "transform the data to SK-42 (Pulkovo 1942) first, e.g. with ogr2ogr -t_srs " +
                       (code.empty() ? "and the Pulkovo 1942 Gauss-Kruger CRS of their zone" : code));
    }
    return crs;
}

std::string DatumNote(const SourceCrs& crs) {
    // Empty when the datum was named; the parenthesised name appears only when GDAL gave one.
    if (!crs.unnamedDatum) return "";
    return "its CRS " + Describe(crs.srs) + " names no datum" +
           (crs.unnamedDatum->empty() ? "" : " (" + Quoted(*crs.unnamedDatum) + ")") +
           ", only the Krassovsky ellipsoid: taken as SK-42 (Pulkovo 1942)";
}

const OGRSpatialReference* StatedCrs(const OGRSpatialReference* srs) {
    // Any CRS with an authority is kept as stated, and null passes through. Only an unauthorised
    // CRS named like GeoPackage's undefined ones becomes nullptr.
    if (!srs || srs->GetAuthorityName(nullptr)) return srs;
    const std::string name = Squeezed(srs->GetName());
    return name == "undefinedgeographicsrs" || name == "undefinedcartesiansrs" ? nullptr : srs;
}

bool AgreesWith(const OGRSpatialReference& stated, const OGRSpatialReference& given) {
    const char* options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
    // The first test ignores axis mapping. The fallback compares only what the conversion reads,
    // so two CRSs that both pass CheckSourceCrs but differ in name or wording still agree.
    if (stated.IsSame(&given, options)) return true;
    try {
        const SourceCrs a = CheckSourceCrs(stated), b = CheckSourceCrs(given);
        return a.centralMeridian == b.centralMeridian && a.falseEasting == b.falseEasting;
    } catch (const GisError&) {
        return false;
    }
}

std::string StatedCrsConflict(const OGRSpatialReference& stated, const OGRSpatialReference& given,
                              const std::string& givenText) {
    // An empty string means the two agree and nothing is refused.
    if (AgreesWith(stated, given)) return "";
    return "it states its CRS " + Describe(stated) + ", not the --source-crs " + Quoted(givenText) + " (" +
           Describe(given) +
           ") given; --source-crs is for sources that state none: leave it out, or correct the source's CRS "
           "first (e.g. with ogr2ogr -a_srs)";
}

OGRSpatialReference CrsFromText(const std::string& text) {
    UseGdal();
    OGRSpatialReference srs;
    // Cleared first, so LastGdalError reports only this parse's complaint; an empty complaint
    // drops the colon suffix.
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
    // The rest goes to ZoneParameters, which accepts only the exact table texts.
    return geodesy::ZoneParameters(crs.substr(kMsk74Prefix.size()));
}

std::string Msk74ZoneNames() { return Msk74ZoneList(kMsk74Prefix, " or "); }

std::string Msk74ZoneTexts() { return Msk74ZoneList("", " or "); }

OGRSpatialReference Msk74Zone(int zone) {
    // Zones count from 1: with a three-row table, 0 or 4 throws listing "1, 2 and 3".
    if (zone < 1 || zone > static_cast<int>(std::size(geodesy::Msk74Zones)))
        throw GisError("MSK-74 has zones " + Msk74ZoneList("", " and ") + ", not " + std::to_string(zone));
    return Msk74Zone(geodesy::Msk74Zones[zone - 1]);
}

OGRSpatialReference Msk74Zone(const geodesy::ZoneRow& zone) {
    UseGdal();
    OGRSpatialReference srs;
    // Starting from EPSG 4284 supplies the SK-42 datum and ellipsoid; SetProjCS then makes it a
    // projected CRS named for the zone.
    srs.importFromEPSG(kSk42Epsg);
    const std::string name = "MSK-74 zone " + std::string(zone.text);
    srs.SetProjCS(name.c_str());
    // The table's false northing is passed with its sign flipped.
    srs.SetTM(0.0, zone.meridian, 1.0, geodesy::ZoneFalseEasting(zone),
              -static_cast<double>(geodesy::ZoneFalseNorthing));
    srs.SetLinearUnits(SRS_UL_METER, 1.0);
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

}  // namespace gis
