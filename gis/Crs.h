// The coordinate systems of GIS files: the SK-42 Gauss–Krüger systems the
// host's numbers come from, and the MSK-74 zones the tool turns them into.
//
// The host keeps a vertex as X = northing − 6,000,000 m and Y = easting −
// the false easting (from the axial meridian), both in metres; files keep
// easting first, northing second, false easting included.
#pragma once

#include <ogr_spatialref.h>

#include <optional>
#include <string>
#include <string_view>

#include "geodesy/Geodesy.h"

namespace gis {

// The northing the host's X is counted from.
inline constexpr double kNorthingBase = 6'000'000.0;

// A source system the host's form can hold: a transverse Mercator on the
// Krassovsky ellipsoid, scale 1, latitude of origin 0, false northing 0,
// metres. centralMeridian in degrees.
struct SourceCrs {
    OGRSpatialReference srs;
    double centralMeridian = 0;
    double falseEasting = 0;
    // Set when srs names no datum (a bare PROJ string's "Unknown based on
    // Krassovsky, 1942 ellipsoid"): taken as SK-42, and the user is told;
    // the name GDAL gives it.
    std::optional<std::string> unnamedDatum;
};

// Checks srs and reads its meridian and false easting; throws GisError
// saying what srs is and what is needed. A datum that is named must be
// SK-42's (Pulkovo 1942): another on the same ellipsoid (Pulkovo 1995, say)
// puts the same numbers metres elsewhere.
SourceCrs CheckSourceCrs(const OGRSpatialReference& srs);

// What a user is told of a CRS taken as SK-42 for want of a datum ("its
// CRS names no datum …: taken as SK-42 (Pulkovo 1942)"), or "" when it
// names SK-42's.
std::string DatumNote(const SourceCrs& crs);

// The CRS a layer states, or nullptr when it states none: a GeoPackage's
// "Undefined geographic SRS" and "Undefined Cartesian SRS" (its srs_id 0
// and -1) are its way of saying none.
const OGRSpatialReference* StatedCrs(const OGRSpatialReference* srs);

// Whether a CRS a source states agrees with the one given for it: the same
// CRS, or SK-42 Gauss–Krüger both with the same meridian and false easting
// (all the conversion reads of them; formats name and word them their own
// way). When not, the refusal of a given that overrides nothing:
// "it states its CRS 'A', not --source-crs 'EPSG:2536' ('B'); …".
bool AgreesWith(const OGRSpatialReference& stated, const OGRSpatialReference& given);
std::string StatedCrsConflict(const OGRSpatialReference& stated, const OGRSpatialReference& given,
                              const std::string& givenText);

// Anything OGRSpatialReference::SetFromUserInput takes ("EPSG:2536", WKT,
// a PROJ string); throws GisError naming the text. Easting comes first.
OGRSpatialReference CrsFromText(const std::string& text);

// "MSK-74 zone N" for a row of the geodesy's zone table: transverse
// Mercator on the SK-42 datum, latitude of origin 0, scale 1, the row's
// meridian and false easting, the table's false northing. Easting comes
// first. The int form takes the row's place from 1 and throws GisError for
// a zone that is not there.
OGRSpatialReference Msk74Zone(const geodesy::ZoneRow& zone);
OGRSpatialReference Msk74Zone(int zone);

// The zone named "msk74-" and its text ("msk74-2"), or nullptr; and all
// those names for messages ("msk74-1, msk74-2 or msk74-3" for three rows).
const geodesy::ZoneRow* Msk74ZoneNamed(std::string_view crs);
std::string Msk74ZoneNames();
// The zones' texts for messages: "1, 2 or 3" for three rows.
std::string Msk74ZoneTexts();

// The srs's name, or its kind when it has none, for messages.
std::string Describe(const OGRSpatialReference& srs);

}  // namespace gis
