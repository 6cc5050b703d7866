/*
 * Finds or adds the MSK-74 zones' rows in PostGIS's spatial_ref_sys, and keeps a table's geometry
 * column on a given SRID, by running SQL on an open GDAL PostgreSQL dataset. Every statement goes
 * through ValueOf, which reads only the first column of the first row and turns any GDAL error
 * into GisError. PostGIS's schema is looked up in pg_extension on each call, so tables and
 * functions are named by it whatever the connection's search_path.
 */
#include "gis/PostgisCrs.h"

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <memory>

#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "gis/Sql.h"

namespace gis {
namespace {

// The inclusive range new zone rows are numbered from; numbering goes past the largest SRID
// already in it, so gaps below that are not reused.
constexpr std::int32_t kFirstSrid = 910000, kLastSrid = 998999;

// The first column of the statement's one row ("" for none or null);
// a statement the server refuses throws.
std::string ValueOf(GDALDataset& pg, const std::string& sql) {
    // Cleared first so the check below sees only this statement's error, not one left by an
    // earlier call.
    ClearGdalError();
    OGRLayer* result = pg.ExecuteSQL(sql.c_str(), nullptr, nullptr);
    std::string value;
    if (result) {
        if (std::unique_ptr<OGRFeature> row{result->GetNextFeature()}; row && row->IsFieldSetAndNotNull(0))
            value = row->GetFieldAsString(0);
        // The result set is handed back to the dataset before any throw below.
        pg.ReleaseResultSet(result);
    }
    // An empty value cannot tell a refusal from no row or a null, so refusal is told by GDAL's
    // error; the message quotes only the statement's first 60 bytes.
    if (const std::string why = LastGdalError(); !why.empty())
        throw GisError("the database refused \"" + sql.substr(0, 60) + "…\": " + why);
    return value;
}

std::string Proj4Of(const OGRSpatialReference& srs) {
    char* proj4 = nullptr;
    srs.exportToProj4(&proj4);
    const std::string text = proj4 ? proj4 : "";
    CPLFree(proj4);
    return text;
}

// PostGIS's own schema, quoted: its tables and functions whatever the
// connection's search_path.
std::string PostgisSchema(GDALDataset& pg) {
    const std::string schema = ValueOf(pg,
                                       "SELECT pg_catalog.quote_ident(n.nspname) FROM pg_catalog.pg_extension e "
                                       "JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
                                       "WHERE e.extname = 'postgis'");
    if (schema.empty()) throw GisError("the database has no PostGIS (CREATE EXTENSION postgis)");
    return schema;
}

}  // namespace

void KeepOnSrid(GDALDataset& pg, const std::string& table, const std::string& column, std::int32_t srid) {
    const std::string postgis = PostgisSchema(pg);
    // Only the first dot splits: "a.b.c" gives schema "a" and table "b.c"; each part is quoted, so
    // case and odd characters are kept.
    const std::size_t dot = table.find('.');
    const std::string name = dot == std::string::npos
                                 ? SqlIdentifier(table)
                                 : SqlIdentifier(table.substr(0, dot)) + "." + SqlIdentifier(table.substr(dot + 1));
    // to_regclass resolves a name without schema through the search_path and gives null for a
    // missing table, so both lookups below then read "".
    const std::string of =
        " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.oid = pg_catalog.to_regclass(" +
        SqlLiteral(name) + ")";
    // The catalog's unquoted names are what geometry_columns and UpdateGeometrySRID take.
    const std::string schemaName = ValueOf(pg, "SELECT n.nspname" + of),
                      tableName = ValueOf(pg, "SELECT c.relname" + of);
    if (tableName.empty()) throw GisError("table " + Quoted(table) + " was not found to set its SRID");
    const std::string args = SqlLiteral(schemaName) + ", " + SqlLiteral(tableName) + ", " + SqlLiteral(column);
    const std::string now = ValueOf(
        pg, "SELECT srid FROM " + postgis + ".geometry_columns WHERE f_table_schema = " + SqlLiteral(schemaName) +
                " AND f_table_name = " + SqlLiteral(tableName) + " AND f_geometry_column = " + SqlLiteral(column));
    // With no geometry_columns row, now is "", unequal to any SRID, so UpdateGeometrySRID is
    // called then too and its refusal throws through ValueOf.
    if (now != std::to_string(srid))
        ValueOf(pg, "SELECT " + postgis + ".UpdateGeometrySRID(" + args + ", " + std::to_string(srid) + ")");
}

std::string Msk74ZoneWkt(int zone) {
    const OGRSpatialReference srs = Msk74Zone(zone);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    const std::string text = wkt ? wkt : "";
    CPLFree(wkt);
    if (text.empty()) throw GisError("GDAL gave no definition of MSK-74 zone " + std::to_string(zone));
    return text;
}

std::int32_t Msk74Srid(GDALDataset& pg, int zone) {
    const std::string wkt = Msk74ZoneWkt(zone);
    const std::string table = PostgisSchema(pg) + ".spatial_ref_sys";
    const std::string zoneText = "MSK-74 zone " + std::to_string(zone);
    // Another session adding a row at the same SRID makes ours do nothing:
    // its row may be the zone's, else the next free SRID is tried.
    for (int attempt = 0;; ++attempt) {
        // min picks the same row when two rows hold the same definition; with none, min is null
        // and ValueOf gives "".
        if (const std::string found =
                ValueOf(pg, "SELECT min(srid) FROM " + table + " WHERE srtext = " + SqlLiteral(wkt));
            !found.empty())
            return std::stoi(found);
        // Attempts 0 to 2 each insert once; the lookup of attempt 3 is the last before giving up.
        if (attempt == 3)
            throw GisError("spatial_ref_sys: no row for " + zoneText + " could be added while others were adding rows");
        // The next SRID after the largest in range: none there gives 909999 + 1 = 910000, a
        // largest of 910004 gives 910005.
        const std::int32_t srid = std::stoi(
            ValueOf(pg, "SELECT COALESCE(max(srid), " + std::to_string(kFirstSrid - 1) + ") + 1 FROM " + table +
                            " WHERE srid BETWEEN " + std::to_string(kFirstSrid) + " AND " + std::to_string(kLastSrid)));
        // With 998999 taken the result is 999000, past the range.
        if (srid > kLastSrid)
            throw GisError("spatial_ref_sys has no free SRID left between " + std::to_string(kFirstSrid) + " and " +
                           std::to_string(kLastSrid) + " for " + zoneText);
        const std::string number = std::to_string(srid);
        // auth_srid repeats the SRID; on a conflict nothing is inserted and the next attempt's
        // lookup decides.
        ValueOf(pg, "INSERT INTO " + table + " (srid, auth_name, auth_srid, srtext, proj4text) VALUES (" + number +
                        ", 'MSK74', " + number + ", " + SqlLiteral(wkt) + ", " + SqlLiteral(Proj4Of(Msk74Zone(zone))) +
                        ") ON CONFLICT DO NOTHING");
    }
}

}  // namespace gis
