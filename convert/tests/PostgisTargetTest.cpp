// PostGIS targets as their users expect them: the source's geometry and key
// columns, the zone's shared row of spatial_ref_sys, another schema of the
// source's own database, and all tables or none. A private cluster each.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/Convert.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "gis/PostgisCrs.h"
#include "gis/Sql.h"
#include "testing/GisFixture.h"
#include "testing/PostgresCluster.h"

namespace {

namespace fs = std::filesystem;

class PostgisTargetTest : public ::testing::Test {
public:
    void SetUp() override {
        gis::UseGdal();
        dir = fs::temp_directory_path() / ("msk74-pg-target-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        gpkg = (dir / "city.gpkg").string();
        gisfixture::Make(gpkg, "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
    }
    void TearDown() override { fs::remove_all(dir); }

    // An SK-42 table (zone 20, EPSG:2536) with a key and a geometry column
    // of its own names; its points' eastings as given.
    void Table(const std::string& name, const std::vector<double>& eastings, const char* key = "gid",
               const char* geometry = "shape") {
        std::string sql = "CREATE TABLE " + name + " (" + key + " integer PRIMARY KEY, title text, " + geometry +
                          " geometry(Point, 2536));";
        for (std::size_t i = 0; i < eastings.size(); ++i)
            sql += "INSERT INTO " + name + " VALUES (" + std::to_string(10 * (i + 1)) + ", 'p" + std::to_string(i) +
                   "', ST_SetSRID(ST_MakePoint(" + std::to_string(eastings[i]) + ", 6100000), 2536));";
        cluster.Sql(sql);
    }

    convert::Options Options(std::vector<std::string> sources, const std::string& output,
                             const char* zone = "2") const {
        convert::Options o;
        o.zone = zone;
        o.sources = std::move(sources);
        o.output = output;
        o.lockTimeoutMs = 3000;  // a wait on another's lock fails the test rather than hangs it
        return o;
    }

    // What msk74_srid(zone) gives: the least srid stating the zone's definition.
    std::string ZoneSrid(int zone) {
        return cluster.Sql("SELECT min(srid) FROM spatial_ref_sys WHERE srtext = " +
                           gis::SqlLiteral(gis::Msk74ZoneWkt(zone)));
    }

    // The user's tables, schema-qualified, in order.
    std::string Tables() {
        return cluster.Sql(
            "SELECT string_agg(schemaname || '.' || tablename, ',' ORDER BY schemaname, tablename) FROM pg_tables "
            "WHERE schemaname NOT IN ('pg_catalog', 'information_schema') AND tablename <> 'spatial_ref_sys'");
    }

    pgtest::PostgresCluster cluster;
    fs::path dir;
    std::string gpkg;
};

// The source's geometry column and key keep their names (a GeoPackage's
// geom and fid, a table's own), the keys their values; -lco still wins.
TEST_F(PostgisTargetTest, KeepsTheSourcesGeometryAndKeyColumns) {
    cluster.Sql("CREATE SCHEMA msk");
    Table("roads", {20512345, 20513000});
    const struct {
        const char* why;
        bool fromFile;       // the GeoPackage's "wells", else the table "roads"
        const char* target;  // after the database's connection string
        std::vector<std::string> lco;
        const char* table;  // the target's, in schema msk
        const char* geometry;
        const char* key;
        std::vector<GIntBig> fids;
    } cases[] = {
        {"a GeoPackage's geom and fid", true, " active_schema=msk", {}, "wells", "geom", "fid", {7, 8}},
        {"a table's own names", false, " active_schema=msk", {}, "roads", "shape", "gid", {10, 20}},
        {"the user's -lco over both",
         false,
         " active_schema=msk",
         {"GEOMETRY_NAME=g", "FID=id"},
         "roads",
         "g",
         "id",
         {10, 20}},
        {"another schema named by -lco", false, "", {"SCHEMA=msk"}, "roads", "shape", "gid", {10, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        convert::Options o = Options({c.fromFile ? gpkg : cluster.Gdal() + " tables=roads"}, cluster.Gdal() + c.target);
        if (c.fromFile) o.sourceLayers = {{"wells"}};
        o.layerCreationOptions = c.lco;
        o.overwrite = true;
        convert::Convert(o);
        const std::string where = "table_schema = 'msk' AND table_name = '" + std::string(c.table) + "'";
        EXPECT_EQ(cluster.Sql("SELECT f_geometry_column FROM geometry_columns WHERE f_table_schema = 'msk' AND "
                              "f_table_name = '" +
                              std::string(c.table) + "'"),
                  c.geometry);
        EXPECT_EQ(
            cluster.Sql("SELECT string_agg(column_name, ',') FROM information_schema.key_column_usage WHERE " + where),
            c.key);
        GDALDatasetUniquePtr ds(GDALDataset::Open((cluster.Gdal() + " schemas=msk").c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->GetLayerByName(c.table);
        ASSERT_NE(layer, nullptr);
        EXPECT_STREQ(layer->GetGeometryColumn(), c.geometry);
        EXPECT_STREQ(layer->GetFIDColumn(), c.key);
        std::vector<GIntBig> fids;
        for (auto& f : *layer) fids.push_back(f->GetFID());
        EXPECT_EQ(fids, c.fids);
    }
}

// The target's geometry column is in the zone's one row of spatial_ref_sys:
// the row already there (as the extension or the marking made it; of two,
// the least, as msk74_srid takes it), else one added once; zones apart, GDAL
// reading the zone's CRS back.
TEST_F(PostgisTargetTest, WritesTheZonesSharedRow) {
    for (const auto& [srid, zone] : {std::pair{910009, 1}, {910002, 1}, {910005, 3}})
        cluster.Sql("INSERT INTO spatial_ref_sys (srid, auth_name, auth_srid, srtext) VALUES (" + std::to_string(srid) +
                    ", 'MSK74', " + std::to_string(srid) + ", " + gis::SqlLiteral(gis::Msk74ZoneWkt(zone)) + ")");
    const struct {
        const char* why;
        const char* zone;
        const char* table;
        const char* srid;  // "": the one added
    } cases[] = {
        {"zone 2's row added", "2", "z2", "910010"},
        {"zone 2 again: its row, no new one", "2", "z2b", "910010"},
        {"zone 3's row already there", "3", "z3", "910005"},
        {"zone 1 stated twice: the least", "1", "z1", "910002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        convert::Options o = Options({gpkg}, cluster.Gdal(), c.zone);
        o.sourceLayers = {{"wells"}};
        o.newLayerName = c.table;
        convert::Convert(o);
        const int zone = std::stoi(c.zone);
        EXPECT_EQ(ZoneSrid(zone), c.srid);
        EXPECT_EQ(cluster.Sql("SELECT srid FROM geometry_columns WHERE f_table_name = '" + std::string(c.table) + "'"),
                  c.srid);
        EXPECT_EQ(cluster.Sql("SELECT string_agg(DISTINCT ST_SRID(geom)::text, ',') FROM " + std::string(c.table)),
                  c.srid);
        EXPECT_EQ(cluster.Sql("SELECT auth_name || ' ' || auth_srid FROM spatial_ref_sys WHERE srid = " +
                              std::string(c.srid)),
                  "MSK74 " + std::string(c.srid));
        const auto read = gisfixture::ReadLayerByFid(cluster.Gdal(), c.table);
        const OGRSpatialReference msk74 = gis::Msk74Zone(zone);
        EXPECT_TRUE(read.srs && read.srs->IsSame(&msk74));
        EXPECT_EQ(read.features.size(), 2u);
    }
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM spatial_ref_sys WHERE srid >= 910000"), "4");
}

// A table of the source's name in another schema of its database is a
// target; the source's own table, or a schema that is not there, is refused
// with nothing written.
TEST_F(PostgisTargetTest, AnotherSchemaOfTheSourcesDatabase) {
    Table("roads", {20512345, 20513000});
    const struct {
        const char* why;
        std::string target;
        const char* said;  // "": converted into msk.roads
        std::vector<std::string> lco{};
    } cases[] = {
        {"active_schema", cluster.Gdal() + " active_schema=msk", ""},
        {"schemas", cluster.Gdal() + " schemas=msk", ""},
        {"the source's own schema", cluster.Gdal() + " active_schema=public", "is the source table 'public.roads'"},
        {"-lco SCHEMA the source's",
         cluster.Gdal() + " active_schema=msk",
         "is the source table 'public.roads'",
         {"SCHEMA=public"}},
        {"a schema that is not there", cluster.Gdal() + " active_schema=nosuch", "schema 'nosuch' does not exist"},
        {"GDAL keeps a name's case", cluster.Gdal() + " active_schema=MSK", "schema 'MSK' does not exist"},
        {"-lco SCHEMA not there", cluster.Gdal(), "schema 'nosuch' does not exist", {"SCHEMA=nosuch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        cluster.Sql("DROP SCHEMA IF EXISTS msk CASCADE; CREATE SCHEMA msk");
        convert::Options o = Options({cluster.Gdal()}, c.target);
        o.layerCreationOptions = c.lco;
        o.overwrite = *c.said;  // the source's table even when asked to overwrite
        if (*c.said) {
            try {
                convert::Convert(o);
                ADD_FAILURE() << "converted";
            } catch (const gis::GisError& e) {
                EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("nothing written"), std::string::npos) << e.what();
            }
            EXPECT_EQ(Tables(), "public.roads");
        } else {
            EXPECT_NE(convert::List(o).find("-> table 'msk.roads'"), std::string::npos) << convert::List(o);
            convert::Convert(o);
            EXPECT_EQ(Tables(), "msk.roads,public.roads");
            EXPECT_EQ(cluster.Sql("SELECT string_agg(gid::text, ',' ORDER BY gid) FROM msk.roads"), "10,20");
        }
        EXPECT_EQ(cluster.Sql("SELECT count(*) || ' ' || min(ST_SRID(shape)) FROM public.roads"), "2 2536");
    }
    // The table there now: a second run, its schema named either way, is
    // refused by the converter's own words, not GDAL's.
    cluster.Sql("DROP SCHEMA IF EXISTS msk CASCADE; CREATE SCHEMA msk");
    convert::Options first = Options({cluster.Gdal()}, cluster.Gdal() + " active_schema=msk");
    first.newLayerName = "streets";  // a name the connection's own schema lacks
    convert::Convert(first);
    for (const auto& [target, lco] : {std::pair{cluster.Gdal() + " active_schema=msk", std::vector<std::string>{}},
                                      std::pair{cluster.Gdal(), std::vector<std::string>{"SCHEMA=msk"}}}) {
        convert::Options again = Options({cluster.Gdal() + " tables=public.roads"}, target);
        again.layerCreationOptions = lco;
        again.newLayerName = "streets";
        try {
            convert::Convert(again);
            ADD_FAILURE() << "replaced without --overwrite";
        } catch (const gis::GisError& e) {
            EXPECT_NE(std::string(e.what()).find("exists; give --overwrite"), std::string::npos) << e.what();
        }
    }
}

// A database without PostGIS could hold the numbers but not their zone:
// refused before any table is made.
TEST_F(PostgisTargetTest, ADatabaseWithoutPostgisIsRefused) {
    cluster.Sql("CREATE DATABASE plain");
    convert::Options o = Options({gpkg}, cluster.Gdal("plain"));
    try {
        convert::Convert(o);
        ADD_FAILURE() << "converted";
    } catch (const gis::GisError& e) {
        EXPECT_NE(std::string(e.what()).find("has no PostGIS (CREATE EXTENSION postgis)"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("nothing written"), std::string::npos) << e.what();
    }
    GDALDatasetUniquePtr ds(GDALDataset::Open(cluster.Gdal("plain").c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->GetLayerCount(), 0);
}

// Source and target in one database: every table in one transaction, none
// when the last feature of the last table is refused; the source's reads
// never wait on the target's writes (a wait would fail at the lock timeout).
TEST_F(PostgisTargetTest, OneDatabaseConvertsAllTablesOrNone) {
    cluster.Sql("CREATE SCHEMA msk");
    Table("roads", {20512345, 20513000});
    Table("wells", {20502500, 20499999, 20990000});  // the last 490 km from the meridian
    convert::Options o = Options({cluster.Gdal()}, cluster.Gdal() + " active_schema=msk");
    o.sourceLayers = {{"roads", "wells"}};
    try {
        convert::Convert(o);
        ADD_FAILURE() << "converted";
    } catch (const gis::GisError& e) {
        EXPECT_NE(std::string(e.what()).find("layer 'wells': feature 30"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Tables(), "public.roads,public.wells");
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM wells"), "3");

    cluster.Sql("DELETE FROM wells WHERE gid = 30");
    for (const bool overwrite : {false, true}) {  // new tables, then those replaced
        o.overwrite = overwrite;
        convert::Convert(o);
        EXPECT_EQ(Tables(), "msk.roads,msk.wells,public.roads,public.wells");
        EXPECT_EQ(cluster.Sql("SELECT (SELECT count(*) FROM msk.roads) || ' ' || (SELECT count(*) FROM msk.wells)"),
                  "2 2");
    }
    // Replacing them, refused late: the tables of the run before stay whole.
    cluster.Sql("INSERT INTO wells VALUES (30, 'far', ST_SetSRID(ST_MakePoint(20990000, 6100000), 2536))");
    EXPECT_THROW(convert::Convert(o), gis::GisError);
    EXPECT_EQ(Tables(), "msk.roads,msk.wells,public.roads,public.wells");
    EXPECT_EQ(cluster.Sql("SELECT (SELECT count(*) FROM msk.roads) || ' ' || (SELECT count(*) FROM msk.wells)"), "2 2");
}

}  // namespace
