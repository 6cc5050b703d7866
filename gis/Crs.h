// The coordinate systems of GIS files: the SK-42 Gauss–Krüger systems the
// host's numbers come from, and the MSK-74 zones the tool turns them into.
//
// The host keeps a vertex as X = northing − 6,000,000 m and Y = easting −
// the false easting (from the axial meridian), both in metres; files keep
// easting first, northing second, false easting included.
#pragma once

#include <ogr_spatialref.h>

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
};

// Checks srs and reads its meridian and false easting; throws GisError
// saying what srs is and what is needed.
SourceCrs CheckSourceCrs(const OGRSpatialReference& srs);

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
