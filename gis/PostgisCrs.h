// The MSK-74 zones' rows in PostGIS's spatial_ref_sys, as the PostgreSQL
// extension, the QGIS marking and msk74-convert all find and add them: one
// row a zone, whatever wrote there first.
#pragma once

#include <cstdint>
#include <string>

class GDALDataset;

namespace gis {

// The zone's definition as srtext holds it: Msk74Zone's WKT.
std::string Msk74ZoneWkt(int zone);

// The SRID of the zone's row in the spatial_ref_sys of PostGIS's schema,
// on pg (an open PostgreSQL dataset): the least srid whose srtext is the
// zone's definition, else a row added at the next free SRID from 910000
// (the range PostGIS leaves to users) under authority MSK74. Outside a
// transaction the row is there for others at once, and a session adding a
// row meanwhile waits on nobody; inside one it goes with a rollback. Throws
// GisError when PostGIS is missing or the row cannot be read or added.
std::int32_t Msk74Srid(GDALDataset& pg, int zone);

// The geometry column of table ("schema.table", or one of the connection's
// search_path) moved onto srid when it is on another: GDAL finds a zone's
// row by its definition, and of two rows stating it may take the other.
// Throws GisError.
void KeepOnSrid(GDALDataset& pg, const std::string& table, const std::string& column, std::int32_t srid);

}  // namespace gis
