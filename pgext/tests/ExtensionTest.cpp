// The extension in a private PostgreSQL cluster with PostGIS: the
// fixture's SK-42 tables converted by SQL bit for bit as msk74-convert
// converts them (plain, in parallel plans, through a view GDAL reads), the
// zones' CRSs from the one definition, every refusal with its SQLSTATE and
// nothing changed, and hostile geometries that never bring a backend down.
// One cluster for all the cases (registered as one test).
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/PostgisCrs.h"
#include "pgext/tests/EwkbWriter.h"
#include "testing/Bits.h"
#include "testing/GisFixture.h"
#include "testing/PgextCluster.h"

namespace {

using pgtest::Connection;

// The fixture's layers as tables (FIDs kept in "fid"), with their files'
// CRSs: 3° zone 20 (false easting 20,500,000) and the 3° CRS of meridian 60
// without the zone number.
struct Table {
    // Serves as both the layer name and the table name, since Load copies each layer under its own
    // name and the converter's tables= list repeats it.
    const char* name;
    // True for the layer read from the Shapefile written with the meridian-60 CRS, false for the
    // GeoPackage layers in zone 20; SetUpTestSuite picks the source file by it.
    bool shapefile;
};
// "lakes" is the only Shapefile layer; the other three come from city.gpkg, and RunConvertOnce
// joins the names in this order.
const Table kTables[] = {{"дороги", false}, {"parcels", false}, {"wells", false}, {"lakes", true}};

// Plans with parallel workers wherever PostgreSQL allows them.
constexpr const char* kParallel =
    "SET force_parallel_mode = on; SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0; "
    "SET min_parallel_table_scan_size = 0";

// Double quotes make PostgreSQL take the name exactly as written, Cyrillic letters and case
// included; Quoted("дороги") gives "дороги" wrapped in quotes.
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Copies one layer of a fixture file into the cluster's database by GDALVectorTranslate, and any
// failed open or translation stops through gisfixture::Check.
void Load(const std::string& file, const std::string& target, const char* layer) {
    GDALDatasetH source = GDALOpenEx(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    gisfixture::Check(source, "open " + file);
    GDALDatasetH into = GDALOpenEx(target.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr);
    gisfixture::Check(into, "open " + target);
    // PROMOTE_TO_MULTI makes single geometries multi; -preserve_fid with FID=fid keeps the file's
    // FIDs in a "fid" column that every comparison keys on; GEOMETRY_NAME=geom names the column
    // the SQL uses; the last two words name the new table and the source layer.
    CPLStringList words;
    for (const char* word : {"-nlt", "PROMOTE_TO_MULTI", "-preserve_fid", "-lco", "FID=fid", "-lco",
                             "GEOMETRY_NAME=geom", "-nln", layer, layer})
        words.AddString(word);
    GDALVectorTranslateOptions* options = GDALVectorTranslateOptionsNew(words.List(), nullptr);
    // GDALVectorTranslate reports failure through this flag as well as through a null result, so
    // the check below requires both to be clear.
    int failed = 0;
    GDALDatasetH out = GDALVectorTranslate(nullptr, into, 1, &source, options, &failed);
    GDALVectorTranslateOptionsFree(options);
    GDALClose(source);
    GDALClose(into);
    gisfixture::Check(out && !failed, std::string("load ") + layer);
}

// A layer's geometries as ISO WKB in hex, by FID (GDAL's reading).
std::map<long long, std::string> ReadByGdal(const std::string& source, const std::string& layer) {
    // The unique pointer closes the dataset when the function returns.
    GDALDatasetUniquePtr ds(GDALDataset::Open(source.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    gisfixture::Check(bool(ds), "open " + source);
    OGRLayer* l = ds->GetLayerByName(layer.c_str());
    gisfixture::Check(l, "layer " + layer);
    std::map<long long, std::string> out;
    for (auto& f : *l) {
        std::string hex;
        // A feature without geometry keeps an empty string, which matches ReadBySql turning
        // "<null>" into "", so NULL geometries compare equal on both sides.
        if (const OGRGeometry* g = f->GetGeometryRef()) {
            std::vector<unsigned char> wkb(g->WkbSize());
            // Little-endian ISO WKB, the form the tests compare against ST_AsBinary's hex.
            g->exportToWkb(wkbNDR, wkb.data(), wkbVariantIso);
            char two[3];
            // Two lowercase digits per byte, the same case encode(..., 'hex') produces.
            for (unsigned char b : wkb) std::snprintf(two, sizeof two, "%02x", b), hex += two;
        }
        // Keyed by FID, so the map iterates in FID order, as the SQL side's ORDER BY fid does.
        out[f->GetFID()] = hex;
    }
    return out;
}

// Rows of (fid, hex) from SQL.
std::map<long long, std::string> ReadBySql(Connection& db, const std::string& sql) {
    std::map<long long, std::string> out;
    // Column 0 holds the fid and column 1 the hex; the text "<null>" that this Connection gives
    // for NULL becomes "" to match ReadByGdal.
    for (const auto& row : db.Sql(sql).rows) out[std::stoll(row[0])] = row[1] == "<null>" ? "" : row[1];
    return out;
}

std::string Wkt(int zone) {
    // exportToWkt allocates with GDAL's allocator, so the text is copied into a std::string and
    // then freed with CPLFree; the copy is what the spatial_ref_sys rows must hold verbatim.
    char* wkt = nullptr;
    gis::Msk74Zone(zone).exportToWkt(&wkt);
    std::string text = wkt;
    CPLFree(wkt);
    return text;
}

class Extension : public ::testing::Test {
protected:
    // Runs once before all cases. The cluster, the shared connection and the extension come first,
    // because loading the tables and calling msk74_srid both need them.
    static void SetUpTestSuite() {
        GDALAllRegister();
        // Held as raw static pointers because gtest's suite hooks are static; TearDownTestSuite
        // deletes them.
        cluster_ = new pgtest::ExtensionCluster({MSK74_PGEXT_MODULE, MSK74_PGEXT_CONTROL, MSK74_PGEXT_SCRIPT});
        db_ = new Connection(cluster_->Conninfo());
        // CASCADE also creates the extensions msk74 requires, and later cases call PostGIS
        // functions in this database without creating PostGIS themselves.
        db_->Sql("CREATE EXTENSION msk74 CASCADE");
        // The process id gives each run its own directory, so runs at the same time neither share
        // nor remove each other's fixture files.
        files_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("msk74-pgext-files-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*files_);
        const std::string city = (*files_ / "city.gpkg").string(), lakes = (*files_ / "lakes.shp").string();
        gisfixture::Make(city, "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
        gisfixture::Make(lakes, "ESRI Shapefile", gisfixture::kCm60, gisfixture::ShapefileLayers());
        // Each table is loaded from its own file: the Shapefile for "lakes", city.gpkg for the
        // rest.
        for (const Table& t : kTables) Load(t.shapefile ? lakes : city, cluster_->Gdal(), t.name);
        // Kept as text because it is compared with ST_SRID results that come back as text and is
        // pasted into SQL.
        zoneSrid_ = db_->Value("SELECT msk74_srid(2)");
    }
    static void TearDownTestSuite() {
        // The connection is closed before the cluster it talks to is deleted.
        delete db_;
        delete cluster_;
        // The error_code overload keeps a failed removal from throwing out of teardown.
        std::error_code ignored;
        std::filesystem::remove_all(*files_, ignored);
        delete files_;
    }

    // msk74-convert's output of every table, in the database "converted".
    static void RunConvertOnce() {
        // Shared by the cases. The flag is set only after the tool succeeds, so a second call
        // skips CREATE DATABASE, which would fail on a name that already exists.
        if (converted_) return;
        db_->Sql("CREATE DATABASE converted");
        // PostGIS is created in "converted" for the tool's output; the temporary connection closes
        // at the end of the statement.
        Connection(cluster_->Conninfo("converted")).Sql("CREATE EXTENSION postgis");
        std::string tables;
        // Joins the names with commas and puts none before the first, e.g.
        // "дороги,parcels,wells,lakes".
        for (const Table& t : kTables) tables += std::string(tables.empty() ? "" : ",") + t.name;
        // The source conninfo with its tables= list forms one single-quoted shell word, and so
        // does the output; a nonzero exit status fails the case and shows the command.
        const std::string command = std::string(CONVERT_PATH) + " --quiet --zone 2 '" + cluster_->Gdal() +
                                    " tables=" + tables + "' --output '" + cluster_->Gdal("converted") + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        converted_ = true;
    }

    // The server still answers and no backend died.
    static void ExpectAlive() {
        // A new connection shows that the server still accepts clients, not only that the shared
        // session survived.
        EXPECT_TRUE(Connection(cluster_->Conninfo()).Alive());
        const std::string log = cluster_->LogText();
        // PostgreSQL logs this phrase when a backend dies by a signal; on failure only the last
        // 4000 characters of the log are printed.
        EXPECT_EQ(log.find("terminated by signal"), std::string::npos)
            << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        // A second phrase PostgreSQL uses in the log when a backend exits abnormally.
        EXPECT_EQ(log.find("server process"), std::string::npos);
    }

    // Started once per suite; it owns the data directory and the server log that ExpectAlive
    // reads.
    static pgtest::ExtensionCluster* cluster_;
    // The session most cases share, so a setting changed on it, such as statement_timeout, must be
    // reset before the case ends.
    static Connection* db_;
    // Temporary directory holding city.gpkg and lakes.shp; TearDownTestSuite removes it.
    static std::filesystem::path* files_;
    // msk74_srid(2) as text, read once in SetUpTestSuite.
    static std::string zoneSrid_;
    // Guards RunConvertOnce, so the tool runs at most once per suite.
    static bool converted_;
};

// Static members need definitions outside the class; each stays null until SetUpTestSuite runs.
pgtest::ExtensionCluster* Extension::cluster_ = nullptr;
Connection* Extension::db_ = nullptr;
std::filesystem::path* Extension::files_ = nullptr;
std::string Extension::zoneSrid_;
bool Extension::converted_ = false;

TEST_F(Extension, TablesConvertBitForBitAsMsk74ConvertDoes) {
    // The tool's output is the reference for every comparison in this case.
    RunConvertOnce();
    for (const Table& t : kTables) {
        SCOPED_TRACE(t.name);
        const auto tool = ReadByGdal(cluster_->Gdal("converted"), t.name);
        // An empty map would let every equality below pass without checking anything.
        ASSERT_FALSE(tool.empty());
        const std::string select =
            "SELECT fid, encode(ST_AsBinary(msk74_from_sk42(geom, 2)), 'hex') FROM " + Quoted(t.name) + " ORDER BY fid";
        EXPECT_EQ(ReadBySql(*db_, select), tool);
        // The meridian the CRS states, given, changes nothing.
        EXPECT_EQ(ReadBySql(*db_, "SELECT fid, encode(ST_AsBinary(msk74_from_sk42(geom, 2, 60)), 'hex') FROM " +
                                      Quoted(t.name) + " ORDER BY fid"),
                  tool);
        // In parallel workers: each its own cache of the CRSs.
        Connection parallelDb(cluster_->Conninfo());
        // A separate session, so the forced-parallel settings never reach db_.
        parallelDb.Sql(kParallel);
        std::string whole;
        // EXPLAIN ANALYZE really runs the query, and the plan text reports how many workers
        // started.
        for (const auto& row : parallelDb.Sql("EXPLAIN (ANALYZE, COSTS OFF) " + select).rows) whole += row[0] + "\n";
        EXPECT_NE(whole.find("Workers Launched: "), std::string::npos) << whole;
        // If the planned workers never launched, only the leader would run the conversion, so a
        // launch count of zero fails.
        EXPECT_EQ(whole.find("Workers Launched: 0"), std::string::npos) << whole;
        EXPECT_EQ(ReadBySql(parallelDb, select), tool);
        // DISTINCT must collapse to one value, the zone's SRID; rows with NULL geometry are left
        // out because they have no SRID.
        EXPECT_EQ(parallelDb.Value("SELECT DISTINCT ST_SRID(msk74_from_sk42(geom, 2)) FROM " + Quoted(t.name) +
                                   " WHERE geom IS NOT NULL"),
                  zoneSrid_);
        // A view GDAL reads, in FID order as the tool's table.
        const std::string view = std::string(t.name) + "_msk74";
        // The view's ORDER BY fixes the order in which GDAL reads the rows.
        db_->Sql("CREATE VIEW " + Quoted(view) + " AS SELECT fid, msk74_from_sk42(geom, 2) AS geom FROM " +
                 Quoted(t.name) + " ORDER BY fid");
        const auto viewed = ReadByGdal(cluster_->Gdal(), view);
        // Only the ordered sequences of geometries are compared, not the FID keys, so the check
        // holds whatever FIDs GDAL gives the view's rows.
        std::vector<std::string> viewGeometries, toolGeometries;
        for (const auto& [fid, hex] : viewed) viewGeometries.push_back(hex);
        for (const auto& [fid, hex] : tool) toolGeometries.push_back(hex);
        EXPECT_EQ(viewGeometries, toolGeometries);
    }
}

// A column of plain geometry takes the new SRID by UPDATE; one typed with
// its SRID (as GDAL makes them) by ALTER TABLE … TYPE … USING.
TEST_F(Extension, AnUpdateConvertsInPlaceInOneTransaction) {
    // The cast to plain geometry drops the column's SRID typmod, which leaves a column that
    // accepts any SRID.
    db_->Sql("CREATE TABLE roads AS SELECT fid, geom::geometry AS geom FROM " + Quoted("дороги"));
    // The expected bytes are computed from the same rows before the UPDATE changes them.
    const std::string expected = db_->Value(
        "SELECT string_agg(encode(ST_AsEWKB(msk74_from_sk42(geom, 1, 60)), 'hex'), ',' ORDER BY fid) FROM roads");
    // Zone 1, with meridian 60 given explicitly.
    db_->Sql("UPDATE roads SET geom = msk74_from_sk42(geom, 1, 60)");
    // ST_AsEWKB carries the SRID, so this also checks that the new SRID was written.
    EXPECT_EQ(db_->Value("SELECT string_agg(encode(ST_AsEWKB(geom), 'hex'), ',' ORDER BY fid) FROM roads"), expected);
    EXPECT_EQ(db_->Value("SELECT DISTINCT ST_SRID(geom) FROM roads WHERE geom IS NOT NULL"),
              db_->Value("SELECT msk74_srid(1)"));

    // Copies the table together with its typed geometry column, as GDAL created it.
    db_->Sql("CREATE TABLE typed AS SELECT * FROM " + Quoted("дороги"));
    // USING converts every row while the column's typmod changes to the zone's SRID; the EWKB
    // afterwards must equal a fresh conversion of the source table.
    db_->Sql("ALTER TABLE typed ALTER COLUMN geom TYPE geometry(MultiLineStringZ, " + zoneSrid_ +
             ") USING msk74_from_sk42(geom, 2)");
    EXPECT_EQ(db_->Value("SELECT string_agg(encode(ST_AsEWKB(geom), 'hex'), ',' ORDER BY fid) FROM typed"),
              db_->Value("SELECT string_agg(encode(ST_AsEWKB(msk74_from_sk42(geom, 2)), 'hex'), ',' ORDER BY fid) "
                         "FROM " +
                         Quoted("дороги")));
}

TEST_F(Extension, ZoneCrsRowsComeFromTheOneDefinition) {
    // Zones 1 to 3: each needs exactly one row, with the MSK74 authority and srtext identical to
    // gis::Msk74Zone's WKT.
    for (int zone = 1; zone <= 3; ++zone) {
        const auto row = db_->Sql("SELECT auth_name, srtext FROM spatial_ref_sys WHERE srid = msk74_srid(" +
                                  std::to_string(zone) + ")")
                             .rows;
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0], "MSK74");
        EXPECT_EQ(row[0][1], Wkt(zone));
    }
    // PostGIS takes the rows as CRSs: the tool's point lies within 5 cm of PROJ's.
    const geodesy::PlanePoint p = geodesy::ReprojectPoint(98765.0, 12345.0, 60.0L, "2");
    // ST_Transform goes through PostGIS and PROJ from SRID 2536 into the zone's row; ST_MakePoint
    // takes p.y as X and p.x as Y, so p.y is the easting.
    const double apart = std::stod(
        db_->Value("SELECT ST_Distance(ST_Transform(ST_SetSRID(ST_MakePoint(20512345, 6098765), 2536), msk74_srid(2)), "
                   "ST_SetSRID(ST_MakePoint(" +
                   std::to_string(p.y) + ", " + std::to_string(p.x) + "), msk74_srid(2)))"));
    // The zone CRS is in metres, so 0.05 means 5 cm.
    EXPECT_LT(apart, 0.05);

    // A zone already there (as the QGIS marking adds it) is found by its
    // definition; the others get the next free SRIDs; dropping keeps them.
    db_->Sql("CREATE DATABASE marked");
    Connection marked(cluster_->Conninfo("marked"));
    marked.Sql("CREATE EXTENSION postgis");
    // A row already holding zone 2's WKT under SRID 910005, with only a minimal PROJ string.
    marked.Sql(
        "INSERT INTO spatial_ref_sys (srid, auth_name, auth_srid, srtext, proj4text) VALUES (910005, 'MSK74', "
        "910005, '" +
        Wkt(2) + "', '+proj=tmerc')");
    marked.Sql("CREATE SCHEMA tools");
    // Installed in schema "tools", so the search_path check below has functions outside public.
    marked.Sql("CREATE EXTENSION msk74 SCHEMA tools");
    // Zone 2 reuses 910005, found by its srtext, and zones 1 and 3 get 910006 and 910007, the next
    // free SRIDs.
    EXPECT_EQ(marked.Value("SELECT tools.msk74_srid(1) || ',' || tools.msk74_srid(2) || ',' || tools.msk74_srid(3)"),
              "910006,910005,910007");
    // Its functions find PostGIS's in PostGIS's schema, whatever the search_path.
    marked.Sql("SET search_path = pg_catalog");
    const geodesy::PlanePoint moved = geodesy::ReprojectPoint(98765.0, 12345.0, 60.0L, "2");
    const std::string x = marked.Value(
        "SELECT public.ST_X(tools.msk74_from_sk42(public.ST_GeomFromText('POINT(20512345 6098765)', 2536), 2))");
    // The bits must be equal, with no tolerance: the text of X must read back to exactly the
    // tool's easting.
    EXPECT_TRUE(testbits::SameBits(std::strtod(x.c_str(), nullptr), moved.y)) << x;
    marked.Sql("RESET search_path");
    // Recreating the extension must find the rows left behind, as the same three SRIDs and a count
    // of 3 MSK74 rows show.
    marked.Sql("DROP EXTENSION msk74");
    marked.Sql("CREATE EXTENSION msk74");
    EXPECT_EQ(marked.Value("SELECT msk74_srid(1) || ',' || msk74_srid(2) || ',' || msk74_srid(3)"),
              "910006,910005,910007");
    EXPECT_EQ(marked.Value("SELECT count(*) FROM spatial_ref_sys WHERE auth_name = 'MSK74'"), "3");

    // msk74-convert and the marking (gis::Msk74Srid) find the extension's
    // rows, and the extension theirs, whichever came first.
    const auto gdal = [this](const char* db) {
        GDALDatasetUniquePtr pg(
            GDALDataset::Open(("PG:" + cluster_->Conninfo(db)).c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        // A failed open throws, and gtest reports the exception as a failed case.
        if (!pg) throw std::runtime_error(std::string("GDAL cannot open ") + db);
        return pg;
    };
    // For each zone, the tool's lookup must give the SRID the extension chose.
    for (int zone = 1; zone <= 3; ++zone)
        EXPECT_EQ(std::to_string(gis::Msk74Srid(*gdal("marked"), zone)),
                  marked.Value("SELECT msk74_srid(" + std::to_string(zone) + ")"));
    db_->Sql("CREATE DATABASE tool_first");
    Connection first(cluster_->Conninfo("tool_first"));
    first.Sql("CREATE EXTENSION postgis");
    // In a database with no MSK74 rows, the tool's lookup gives zone 2 the SRID 910000.
    EXPECT_EQ(gis::Msk74Srid(*gdal("tool_first"), 2), 910000);
    first.Sql("CREATE EXTENSION msk74");
    // The extension then finds 910000 for zone 2 and gives zones 1 and 3 the SRIDs 910001 and
    // 910002.
    EXPECT_EQ(first.Value("SELECT msk74_srid(1) || ',' || msk74_srid(2) || ',' || msk74_srid(3)"),
              "910001,910000,910002");
    // Three rows, so zone 2 was not added a second time.
    EXPECT_EQ(first.Value("SELECT count(*) FROM spatial_ref_sys WHERE auth_name = 'MSK74'"), "3");
}

// A row with only a PROJ string naming no datum: taken as SK-42, the user
// told once; the numbers those of the EPSG row of the same meridian and
// false easting.
TEST_F(Extension, ACrsNamingNoDatumIsTakenAsSk42WithANotice) {
    // The row has no srtext, only a PROJ string with an ellipsoid and no datum terms; its
    // conversions must give the same bytes as conversions from SRID 2536.
    db_->Sql(
        "INSERT INTO spatial_ref_sys (srid, auth_name, auth_srid, proj4text) VALUES (990001, 'custom', 1, "
        "'+proj=tmerc +lat_0=0 +lon_0=60 +k=1 +x_0=20500000 +y_0=0 +ellps=krass +units=m +no_defs')");
    // A session of its own, so TakeNotices returns only the notices from this case's queries.
    Connection fresh(cluster_->Conninfo());
    // Converts every parcel after relabelling it with the given SRID and returns the hex rows.
    auto with = [&fresh](const std::string& srid) {
        return fresh
            .Sql("SELECT encode(ST_AsBinary(msk74_from_sk42(ST_SetSRID(geom, " + srid +
                 "), 2)), 'hex') FROM parcels ORDER BY fid")
            .rows;
    };
    // Equal rows mean the row without a datum was converted as SRID 2536 is.
    EXPECT_EQ(with("990001"), with("2536"));
    const std::string notices = fresh.TakeNotices();
    EXPECT_NE(notices.find("SRID 990001: its CRS"), std::string::npos) << notices;
    EXPECT_NE(notices.find("names no datum"), std::string::npos) << notices;
    // The same conversion again, in the same session.
    with("990001");
    // No second notice this time.
    EXPECT_EQ(fresh.TakeNotices(), "");
}

TEST_F(Extension, ReprojectPointGivesTheToolsNumbers) {
    // The tool's result for the inputs 100,000 and 10,000 about meridian 60, into zone 2.
    const geodesy::PlanePoint p = geodesy::ReprojectPoint(100000.0, 10000.0, 60.0L, "2");
    // The SQL function returns an array; v[1] is compared with x and v[2] with y.
    const auto row = db_->Sql("SELECT v[1], v[2] FROM msk74_reproject_point(100000, 10000, 60, 2) v").rows;
    ASSERT_EQ(row.size(), 1u);
    // Compared bit for bit: the number the server prints must read back to the very same double.
    EXPECT_TRUE(testbits::SameBits(std::strtod(row[0][0].c_str(), nullptr), p.x)) << row[0][0];
    EXPECT_TRUE(testbits::SameBits(std::strtod(row[0][1].c_str(), nullptr), p.y)) << row[0][1];
}

TEST_F(Extension, RefusalsNameTheirCauseWithTheirSqlState) {
    // The easting carries the zone number 20 and the SRID is 2536; most cases change one thing
    // about this point.
    const std::string point = "ST_GeomFromText('POINT(20512345 6098765)', 2536)";
    struct Case {
        std::string sql, sqlstate, says;
    };
    // Each case gives the statement, the SQLSTATE expected (22023 invalid parameter value, 22003
    // numeric value out of range, 0A000 feature not supported, 22P03 invalid binary
    // representation) and a fragment the message must contain.
    const std::vector<Case> cases = {
        {"SELECT msk74_from_sk42(" + point + ", 4)", "22023", "no MSK-74 zone 4"},
        {"SELECT msk74_srid(0)", "22023", "no MSK-74 zone 0"},
        {"SELECT msk74_from_sk42(" + point + ", 2, 61)", "22023", "has the axial meridian 60, not the meridian 61"},
        {"SELECT msk74_from_sk42(" + point + ", 2, 'NaN')", "22023", "not the meridian nan"},
        {"SELECT msk74_from_sk42(ST_SetSRID(" + point + ", 4326), 2)", "22023", "SRID 4326: its CRS is 'WGS 84'"},
        {"SELECT msk74_from_sk42(ST_SetSRID(" + point + ", 20004), 2)", "22023", "Pulkovo 1995"},
        {"SELECT msk74_from_sk42(ST_SetSRID(" + point + ", 0), 2)", "22023", "has no SRID"},
        {"SELECT msk74_from_sk42(ST_SetSRID(" + point + ", 123456), 2)", "22023",
         "SRID 123456 is not in spatial_ref_sys"},
        {"SELECT msk74_from_sk42(ST_GeomFromText('POINT(12345 6098765)', 2536), 2)", "22003",
         "likely the numbers lack the zone number 20"},
        {"SELECT msk74_from_sk42(ST_GeomFromText('MULTILINESTRING((20512345 6098765, 20512345 6098765), "
         "(20512345 6098765, 20912345 6098765))', 2536), 2)",
         "22003", "member 2 (a LineString) of the MultiLineString: vertex 1 at easting 20912345"},
        {"SELECT msk74_from_sk42(ST_GeomFromText('CIRCULARSTRING(20512345 6098765, 20512445 6098865, 20512545 "
         "6098765)', 2536), 2)",
         "0A000", "is a curve (CircularString)"},
        {"SELECT msk74_from_sk42(ST_GeomFromText('MULTISURFACE(CURVEPOLYGON(COMPOUNDCURVE((20512345 6098765, "
         "20512445 6098865), CIRCULARSTRING(20512445 6098865, 20512545 6098765, 20512345 6098765))))', 2536), 2)",
         "0A000", "curve"},
        {"SELECT msk74__from_ewkb('\\x0101'::bytea, 2)", "22P03", "malformed EWKB"},
        {"SELECT msk74_from_sk42(msk74_from_sk42(" + point + ", 2), 2)", "22023",
         "its CRS is 'MSK-74 zone 2' (false northing -5509414.69 m)"},
        {"SELECT msk74_reproject_point(100000, 1000000, 60, 2)", "22003", "1000.0 km east of the axial meridian 60"},
        {"SELECT msk74_reproject_point(100000, 0, 60, 9)", "22023", "no MSK-74 zone 9"},
    };
    // Try returns the error rather than throwing, so every case runs even after one of them fails.
    for (const Case& c : cases) {
        const pgtest::SqlResult r = db_->Try(c.sql);
        EXPECT_EQ(r.sqlstate, c.sqlstate) << c.sql << "\n" << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.sql << "\n" << r.error;
    }
    // An UPDATE that meets one bad row leaves the table as it was.
    db_->Sql(
        "CREATE TABLE wells_bad AS SELECT fid, geom FROM wells UNION ALL "
        "SELECT 99, ST_Multi(ST_GeomFromText('POINT Z (12345 6098765 1)', 2536))");
    // An md5 over all EWKB in fid order stands for the whole content of the table.
    const std::string before =
        "SELECT md5(string_agg(encode(ST_AsEWKB(geom), 'hex'), ',' ORDER BY fid)) FROM wells_bad";
    const std::string was = db_->Value(before);
    // The UPDATE fails on row 99, and PostgreSQL undoes the statement as a whole, so the checksum
    // afterwards must equal the one before.
    EXPECT_EQ(db_->Try("UPDATE wells_bad SET geom = msk74_from_sk42(geom, 2)").sqlstate, "22003");
    EXPECT_EQ(db_->Value(before), was);
    // Raised in a parallel worker, the same error reaches the client.
    Connection parallelDb(cluster_->Conninfo());
    // count() sends every row through the function, row 99 included, inside a parallel worker.
    parallelDb.Sql(kParallel);
    const pgtest::SqlResult inWorker = parallelDb.Try("SELECT count(msk74_from_sk42(geom, 2)) FROM wells_bad");
    EXPECT_EQ(inWorker.sqlstate, "22003");
    EXPECT_NE(inWorker.error.find("lack the zone number 20"), std::string::npos) << inWorker.error;
    // None of the errors raised may have taken a backend down.
    ExpectAlive();
}

// PostGIS's stored form as bytes: a type of PostgreSQL's own bytea input
// and output that geometry casts to and from unchanged.
void AddStoredType(Connection& db) {
    // A shell type comes first, so the input and output functions can name the type before its
    // full definition.
    db.Sql("CREATE TYPE stored");
    // Bound to bytea's own internal functions, so the type's value is the raw bytes and its text
    // form is bytea's hex form.
    db.Sql("CREATE FUNCTION stored_in(cstring) RETURNS stored AS 'byteain' LANGUAGE internal IMMUTABLE STRICT");
    db.Sql("CREATE FUNCTION stored_out(stored) RETURNS cstring AS 'byteaout' LANGUAGE internal IMMUTABLE STRICT");
    db.Sql(
        "CREATE TYPE stored (INPUT = stored_in, OUTPUT = stored_out, INTERNALLENGTH = VARIABLE, "
        "ALIGNMENT = double, STORAGE = main)");
    // With WITHOUT FUNCTION, both casts reinterpret the same bytes, so a stored value is exactly
    // PostGIS's serialized geometry.
    db.Sql("CREATE CAST (stored AS geometry) WITHOUT FUNCTION");
    db.Sql("CREATE CAST (geometry AS stored) WITHOUT FUNCTION");
}

// Keeps the quoted content of the bytea literal: "\x" plus two digits per byte; for the bytes
// "AB", "'\x4142'::bytea" becomes "\x4142".
std::string Hex(const std::string& bytes) { return ewkbtest::ByteaLiteral(bytes).substr(1, 2 + 2 * bytes.size()); }

// Skips the "\x" at positions 0 and 1 and then reads two digits per byte, so "\x4142" gives "AB";
// a lone trailing digit is ignored.
std::string FromHex(const std::string& hex) {  // PostgreSQL's '\x…'
    std::string bytes;
    for (std::size_t i = 2; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// byteain reads the literal into the stored type, and the cast then hands the same bytes over as a
// geometry.
std::string StoredLiteral(const std::string& bytes) { return "'" + Hex(bytes) + "'::stored::geometry"; }

// The stored form of version 2 as PostGIS 2 wrote it, version 1: no
// extended flags (solid among the flags), no version bit.
std::string AsVersion1(std::string v2) {
    // Byte 3 is the flags byte; 0x20 marks the eight bytes of extended flags that follow it.
    const unsigned char flags = v2[3];
    if (flags & 0x20) {
        // Solid is the low bit of the first extended byte.
        const bool solid = v2[4] & 1;
        // Removes the eight extended bytes at offset 4, so the body starts right after the flags
        // byte.
        v2.erase(4, 8);
        // Keeps the low four flag bits and puts solid at 0x20; for example, flags 0x65 with solid
        // set become 0x25.
        v2[3] = static_cast<char>((flags & 0x0F) | (solid ? 0x20 : 0));
    } else {
        // Without extended flags, only the low four bits remain.
        v2[3] = static_cast<char>(flags & 0x0F);
    }
    return v2;
}

// Random geometries in the domain, every kind and dimension PostGIS
// stores, Z and M of any size (some beyond a float's range, some below
// its precision), as EWKB.
std::vector<std::string> RandomGeometries(int count) {
    // The fixed seed makes every run insert the same geometries, so a failure can be repeated.
    std::mt19937_64 random(42);
    // Eastings that carry the zone number 20, as the fixture's coordinates do.
    std::uniform_real_distribution<double> easting(20'400'000.0, 20'600'000.0), northing(6'000'000.0, 6'200'000.0);
    // Z and M values at and beyond the limits of float, plus negative zero.
    const double extremes[] = {1e39, -1e39, 1e-40, -0.0, 3.4028234663852886e38, 16777217.0};
    auto value = [&]() -> double {
        // One value in eight is an extreme; the rest are ordinary values between -10,000 and
        // 10,000.
        if (random() % 8 == 0) return extremes[random() % std::size(extremes)];
        return std::uniform_real_distribution<double>(-1e4, 1e4)(random);
    };
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        // Z in half of the geometries and M in a third, chosen independently, so all four layouts
        // of dimensions occur.
        const bool z = random() % 2, m = random() % 3 == 0;
        const std::uint32_t dims = (z ? ewkbtest::kZ : 0) | (m ? ewkbtest::kM : 0);
        // Each geometry gets a random byte order.
        ewkbtest::Writer w(random() % 2);
        // Easting and northing, then Z and M when the header declares them; the vertices must
        // match the header or the EWKB is malformed.
        auto vertex = [&](double e, double n) {
            w.Double(e).Double(n);
            if (z) w.Double(value());
            if (m) w.Double(value());
        };
        // A vertex count followed by that many vertices; a count of 0 makes an empty line.
        auto line = [&](std::uint32_t n) {
            w.Uint32(n);
            for (std::uint32_t k = 0; k < n; ++k) vertex(easting(random), northing(random));
        };
        auto ring = [&]() {
            // 3 to 8 positions written as n+1 vertices; for n=3 the ring is A, two random
            // vertices, then A again.
            const std::uint32_t n = 3 + random() % 6;
            w.Uint32(n + 1);
            const double e = easting(random), nn = northing(random);
            vertex(e, nn);
            for (std::uint32_t k = 1; k < n; ++k) vertex(easting(random), northing(random));
            vertex(e, nn);  // closed, Z and M aside (PostGIS checks only x and y)
        };
        // A count of 0 rings makes an empty polygon.
        auto polygon = [&](std::uint32_t rings) {
            w.Uint32(rings);
            for (std::uint32_t r = 0; r < rings; ++r) ring();
        };
        // A value from 0 to 6; 6 falls to the default branch, a collection.
        const int kind = random() % 7;
        // Member count for the multi kinds and the collection, from 1 to 4.
        const std::uint32_t members = 1 + random() % 4;
        switch (kind) {
            case 0:
                // Only the outer header carries the SRID; members are written without one.
                w.Head(ewkbtest::kPoint | dims, 2536);
                vertex(easting(random), northing(random));
                break;
            case 1:
                w.Head(ewkbtest::kLineString | dims, 2536);
                line(2 + random() % 5);
                break;
            case 2:
                w.Head(ewkbtest::kPolygon | dims, 2536);
                polygon(1 + random() % 3);
                break;
            case 3:
                w.Head(ewkbtest::kMultiPoint | dims, 2536).Uint32(members);
                for (std::uint32_t k = 0; k < members; ++k) {
                    w.Head(ewkbtest::kPoint | dims);
                    // About a quarter of the members become a point with every ordinate NaN,
                    // EWKB's POINT EMPTY, written for all of its dimensions.
                    if (random() % 4 == 0) {  // POINT EMPTY
                        w.Double(NAN).Double(NAN);
                        if (z) w.Double(NAN);
                        if (m) w.Double(NAN);
                    } else {
                        vertex(easting(random), northing(random));
                    }
                }
                break;
            case 4:
                w.Head(ewkbtest::kMultiLineString | dims, 2536).Uint32(members);
                for (std::uint32_t k = 0; k < members; ++k)
                    w.Head(ewkbtest::kLineString | dims), line(2 + random() % 3);
                break;
            case 5:
                w.Head(ewkbtest::kMultiPolygon | dims, 2536).Uint32(members);
                for (std::uint32_t k = 0; k < members; ++k)
                    w.Head(ewkbtest::kPolygon | dims), polygon(1 + random() % 2);
                break;
            default:
                w.Head(ewkbtest::kCollection | dims, 2536).Uint32(members);
                for (std::uint32_t k = 0; k < members; ++k) {
                    // Members are lines of 0 or 2 vertices or polygons of 0 to 2 rings, so empty
                    // members sit among non-empty ones.
                    if (random() % 2)
                        w.Head(ewkbtest::kLineString | dims), line(random() % 4 == 0 ? 0 : 2);
                    else
                        w.Head(ewkbtest::kPolygon | dims), polygon(random() % 3);
                }
        }
        // The bytes are copied out before the writer goes out of scope.
        out.push_back(w.Bytes());
    }
    return out;
}

// The direct path (PostGIS's stored form in and out) gives the very bytes
// PostGIS stores after the EWKB round trip: vertices, SRID, flags, the box
// of floats rounded outward; version 1 read as well; malformed stored
// forms refused.
TEST_F(Extension, TheStoredFormComesOutAsTheEwkbRoundTripStoresIt) {
    // The stored type is created in db_ and stays there for the cases that follow.
    AddStoredType(*db_);
    db_->Sql("CREATE TABLE shapes (id serial, geom geometry)");
    // The fixture rows go in first, then the hand-written shapes, then the random ones.
    for (const Table& t : kTables) db_->Sql("INSERT INTO shapes (geom) SELECT geom FROM " + Quoted(t.name));
    const char* const kShapes[] = {
        "POINT(20512345 6098765)",
        "POINT ZM (20512345 6098765 -0.5 7.25)",
        "LINESTRING M (20512345 6098765 1, 20512445 6098865 2)",
        "POLYGON((20512345 6098765, 20512445 6098765, 20512445 6098865, 20512345 6098765), "
        "(20511000 6097000, 20513000 6097000, 20513000 6099000, 20511000 6097000))",  // a hole beyond its shell
        "MULTIPOINT((20512345 6098765))",
        "MULTILINESTRING((20512345 6098765, 20512445 6098865))",
        "POLYHEDRALSURFACE Z (((20512345 6098765 0, 20512445 6098765 0, 20512445 6098865 0, 20512345 6098765 0)), "
        "((20512345 6098765 0, 20512445 6098765 0, 20512445 6098765 10, 20512345 6098765 0)))",
        "TIN Z (((20512345 6098765 0, 20512445 6098765 0, 20512445 6098865 5, 20512345 6098765 0)))",
        "TRIANGLE M ((20512345 6098765 1, 20512445 6098765 2, 20512445 6098865 3, 20512345 6098765 1))",
        "GEOMETRYCOLLECTION(POINT EMPTY, GEOMETRYCOLLECTION(LINESTRING EMPTY, POINT(20512345 6098765)))",
        "GEOMETRYCOLLECTION ZM (POINT ZM (20512345 6098765 1 2))",
        "POINT EMPTY",
        "POLYGON Z EMPTY",
        "MULTIPOLYGON M EMPTY",
        "GEOMETRYCOLLECTION EMPTY",
    };
    // All get SRID 2536, the CRS the conversion accepts.
    for (const char* wkt : kShapes)
        db_->Sql(std::string("INSERT INTO shapes (geom) SELECT ST_GeomFromText('") + wkt + "', 2536)");
    // PostGIS's point of NaNs (EWKB's POINT EMPTY), alone and among others.
    db_->Sql("INSERT INTO shapes (geom) SELECT ST_SetSRID(ST_MakePoint('NaN', 'NaN'), 2536)");
    db_->Sql(
        "INSERT INTO shapes (geom) SELECT ST_SetSRID(ST_Collect(ST_MakePoint('NaN', 'NaN'), "
        "ST_MakePoint(20512345, 6098765)), 2536)");
    // Toasted and compressed: 200,001 vertices.
    db_->Sql(
        "INSERT INTO shapes (geom) SELECT ST_Segmentize(ST_GeomFromText('LINESTRING(20450000 6050000, "
        "20550000 6150000)', 2536), 0.75)");
    // 300 random geometries, read in through PostGIS's own EWKB reader.
    for (const std::string& ewkb : RandomGeometries(300))
        db_->Sql("INSERT INTO shapes (geom) SELECT ST_GeomFromEWKB(" + ewkbtest::ByteaLiteral(ewkb) + ")");
    // The huge line must take less room on disk than in memory, that is, it must be compressed;
    // otherwise the toasted path is not tested.
    ASSERT_NE(db_->Value("SELECT pg_column_size(geom) < ST_MemSize(geom) FROM shapes WHERE ST_NPoints(geom) > 100000"),
              "f");

    // a is the direct conversion and b the EWKB round trip through msk74__from_ewkb and
    // ST_GeomFromEWKB. They must agree in stored bytes, EWKB, cached box and box2d; c and d repeat
    // the stored-byte check for zone 1 with meridian 60, and LIMIT 3 keeps the report short.
    const auto differ = db_->Sql(
        "SELECT id, ST_AsText(geom), a::stored::text, b::stored::text FROM (SELECT id, geom, "
        "msk74_from_sk42(geom, 2) a, ST_GeomFromEWKB(msk74__from_ewkb(ST_AsEWKB(geom), 2)) b, "
        "msk74_from_sk42(geom, 1, 60) c, ST_GeomFromEWKB(msk74__from_ewkb(ST_AsEWKB(geom), 1, 60)) d "
        "FROM shapes WHERE geom IS NOT NULL) s WHERE a::stored::text IS DISTINCT FROM b::stored::text "
        "OR ST_AsEWKB(a) IS DISTINCT FROM ST_AsEWKB(b) OR postgis_getbbox(a)::text IS DISTINCT FROM "
        "postgis_getbbox(b)::text OR a::box2d::text IS DISTINCT FROM b::box2d::text "
        "OR c::stored::text IS DISTINCT FROM d::stored::text LIMIT 3");
    // Each differing row is one failure, shown with its WKT and both stored forms cut to a
    // readable length.
    for (const auto& row : differ.rows)
        ADD_FAILURE() << "shape " << row[0] << " " << row[1].substr(0, 200) << "\n direct " << row[2].substr(0, 400)
                      << "\n   EWKB " << row[3].substr(0, 400);
    // Most of them with a box (its flag in the stored form's fourth byte).
    EXPECT_GT(std::stoi(db_->Value("SELECT count(*) FROM shapes WHERE get_byte(decode(substr(msk74_from_sk42(geom, "
                                   "2)::stored::text, 3), 'hex'), 3) & 4 <> 0")),
              250);

    // Version 1, as data from PostGIS 2 may still be stored: read, and
    // written as version 2; solid kept in either.
    const auto stored = db_->Sql(
                               "SELECT geom::stored::text, msk74_from_sk42(geom, 2)::stored::text FROM shapes "
                               "WHERE geom IS NOT NULL AND ST_NPoints(geom) < 1000 ORDER BY id")
                            .rows;
    // More rows than the 300 random geometries alone, so the fixture and hand-written rows are
    // included.
    ASSERT_GT(stored.size(), 300u);
    for (const auto& row : stored) {
        // Built in C++ from the version-2 bytes and fed back through the stored type.
        const std::string v1 = AsVersion1(FromHex(row[0]));
        // Read as geometry, the version-1 bytes must give the same EWKB as the version-2 original.
        EXPECT_EQ(
            db_->Value("SELECT ST_AsEWKB(" + StoredLiteral(v1) + ") = ST_AsEWKB('" + row[0] + "'::stored::geometry)"),
            "t");
        // Converting the version-1 bytes must write exactly the version-2 output.
        EXPECT_EQ(db_->Value("SELECT msk74_from_sk42(" + StoredLiteral(v1) + ", 2)::stored::text"), row[1]);
    }
    // The polyhedral surface, the only row of that type.
    std::string solid = FromHex(
        db_->Value("SELECT geom::stored::text FROM shapes WHERE ST_GeometryType(geom) = 'ST_PolyhedralSurface'"));
    // Sets the extended-flags bit and inserts eight bytes after the 4-byte header, whose first
    // byte is 1, the solid bit that AsVersion1 reads.
    solid[3] = static_cast<char>(solid[3] | 0x20);
    solid.insert(4, std::string("\x01\0\0\0\0\0\0\0", 8));
    const std::string solidOut = db_->Value("SELECT msk74_from_sk42(" + StoredLiteral(solid) + ", 2)::stored::text");
    // Bytes 3 to 11 are the flags byte and the eight extended bytes.
    EXPECT_EQ(FromHex(solidOut).substr(3, 9), solid.substr(3, 9));  // flags and extended flags
    // The version-1 form of the solid must convert to the same output.
    EXPECT_EQ(db_->Value("SELECT msk74_from_sk42(" + StoredLiteral(AsVersion1(solid)) + ", 2)::stored::text"),
              solidOut);

    // Malformed stored forms: every truncation, a version or kind PostGIS
    // has not, a point of two vertices, nesting beyond the limit, random bytes.
    const std::string polygon = FromHex(db_->Value(
        "SELECT ST_GeomFromText('POLYGON ZM ((20512345 6098765 1 2, 20512445 6098765 1 2, 20512445 6098865 1 2, "
        "20512345 6098765 1 2), (20512355 6098775 1 2, 20512365 6098775 1 2, 20512365 6098785 1 2, "
        "20512355 6098775 1 2))', 2536)::stored::text"));
    // Every proper prefix, from zero bytes up, must be refused as invalid binary.
    for (std::size_t n = 0; n < polygon.size(); ++n) {
        const pgtest::SqlResult r =
            db_->Try("SELECT msk74_from_sk42(" + StoredLiteral(polygon.substr(0, n)) + ", 2)::stored::text");
        EXPECT_EQ(r.sqlstate, "22P03") << n << ": " << r.error;
    }
    // Three copies, each broken in one place of the header.
    std::string version3 = polygon, geodetic = polygon, noSrid = polygon;
    // Sets the high bit of the flags byte.
    version3[3] = static_cast<char>(version3[3] | 0x80);
    // Sets 0x08 of the flags byte, which the expected message calls geography.
    geodetic[3] = static_cast<char>(geodetic[3] | 0x08);
    // Zeroes the first three bytes, which gives SRID 0.
    noSrid[0] = noSrid[1] = noSrid[2] = 0;
    // Bytes written by hand, which must be refused with the message "a point of 2 vertices".
    const std::string twoVertexPoint =
        std::string("\x00\x09\xe8\x40", 4) + std::string("\x01\0\0\0\x02\0\0\0", 8) + std::string(32, '\0');
    // A 4-byte header, 100,000 copies of one 8-byte group, then a last group and 16 zero bytes;
    // this must be refused with 54000, program limit exceeded.
    std::string deep = std::string("\x00\x09\xe8\x40", 4);
    for (int i = 0; i < 100'000; ++i) deep += std::string("\x07\0\0\0\x01\0\0\0", 8);
    deep += std::string("\x01\0\0\0\x01\0\0\0", 8) + std::string(16, '\0');
    const struct {
        std::string bytes, sqlstate, says;
    } malformed[] = {
        {version3, "22P03", "unknown version"},   {geodetic, "22P03", "geography"},
        {noSrid, "22023", "has no SRID"},         {twoVertexPoint, "22P03", "a point of 2 vertices"},
        {deep, "54000", "nested deeper than 32"},
    };
    // Each case must fail with its own SQLSTATE and message.
    for (const auto& c : malformed) {
        const pgtest::SqlResult r = db_->Try("SELECT msk74_from_sk42(" + StoredLiteral(c.bytes) + ", 2)::stored::text");
        EXPECT_EQ(r.sqlstate, c.sqlstate) << c.says << ": " << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
    // A fixed seed, so the same 300 random tails are tried in every run.
    std::mt19937 random(7474);
    for (int i = 0; i < 300; ++i) {
        // A prefix of 4 to 15 bytes of the valid polygon, followed by 0 to 199 random bytes.
        std::string bytes = polygon.substr(0, 4 + random() % 12);
        for (int n = random() % 200; n > 0; --n) bytes += static_cast<char>(random());
        const pgtest::SqlResult r =
            db_->Try("SELECT length(msk74_from_sk42(" + StoredLiteral(bytes) + ", 2)::stored::text)");
        // Any SQLSTATE is accepted except XX000, PostgreSQL's internal error.
        EXPECT_NE(r.sqlstate, "XX000") << r.error;
        // ASSERT stops at the first lost connection rather than piling up follow-on failures.
        ASSERT_TRUE(db_->Alive()) << i;
    }
    ExpectAlive();
}

TEST_F(Extension, HostileGeometriesGiveErrorsOrResultsNeverACrash) {
    // Empties come back empty, of their type, in the zone's CRS; Z and M kept.
    for (const char* wkt : {"POINT EMPTY", "LINESTRING EMPTY", "POLYGON EMPTY", "MULTIPOLYGON EMPTY",
                            "GEOMETRYCOLLECTION EMPTY", "GEOMETRYCOLLECTION(POINT EMPTY,LINESTRING EMPTY)"}) {
        // ST_AsText must give back the WKT exactly, so each empty keeps its type and nesting.
        const auto row = db_->Sql(std::string("SELECT ST_AsText(g), ST_SRID(g) FROM msk74_from_sk42("
                                              "ST_GeomFromText('") +
                                  wkt + "', 2536), 2) g")
                             .rows;
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0], wkt);
        // Empties still take the zone's SRID, though they have no vertices.
        EXPECT_EQ(row[0][1], zoneSrid_);
    }
    // Z and M pass through unchanged.
    EXPECT_EQ(db_->Value("SELECT ST_Z(g) || ',' || ST_M(g) FROM msk74_from_sk42("
                         "ST_GeomFromText('POINT ZM (20512345 6098765 -0.5 7.25)', 2536), 2) g"),
              "-0.5,7.25");
    // 100,000 members; collections nested 30 deep through PostGIS.
    EXPECT_EQ(db_->Value("SELECT ST_NumGeometries(msk74_from_sk42(ST_SetSRID(ST_Collect(ST_MakePoint(20500000 + i, "
                         "6000000 + i)), 2536), 2)) FROM generate_series(1, 100000) i"),
              "100000");
    // Thirty levels built through PostGIS's WKT reader, under the limit of 32 that the 54000
    // message names.
    std::string nested = "POINT(20512345 6098765)";
    for (int i = 0; i < 30; ++i) nested = "GEOMETRYCOLLECTION(" + nested + ")";
    // Only success is checked; the result itself is not compared.
    EXPECT_TRUE(db_->Try("SELECT msk74_from_sk42(ST_GeomFromText('" + nested + "', 2536), 2)").ok());
    // Nesting crafted 100,000 deep never reaches PostGIS's reader: refused first.
    ewkbtest::Writer deep;
    // An outer collection with the SRID, then 100,000 nested one-member collections and a point;
    // the direct EWKB entry must refuse it with 54000.
    deep.Head(ewkbtest::kCollection, 2536).Uint32(1);
    for (int i = 0; i < 100'000; ++i) deep.Head(ewkbtest::kCollection).Uint32(1);
    deep.Head(ewkbtest::kPoint).Double(20512345.0).Double(6098765.0);
    EXPECT_EQ(db_->Try("SELECT msk74__from_ewkb(" + ewkbtest::ByteaLiteral(deep.Bytes()) + ", 2)").sqlstate, "54000");
    // 10,000,001 vertices in one line; then the same stopped by a statement timeout.
    const std::string line =
        "ST_Segmentize(ST_GeomFromText('LINESTRING(20450000 6050000, 20550000 6050000)', 2536), 0.01)";
    // 100,000 m of easting cut into 0.01 m segments gives 10,000,000 segments, hence 10,000,001
    // vertices.
    EXPECT_EQ(db_->Value("SELECT ST_NPoints(msk74_from_sk42(" + line + ", 2))"), "10000001");
    // The SET stays in db_'s session, so the 300 ms limit applies to the SELECT; 57014 is query
    // canceled.
    EXPECT_EQ(db_->Try("SET statement_timeout = '300ms'; SELECT ST_NPoints(msk74_from_sk42(" + line + ", 2))").sqlstate,
              "57014");
    // Without this reset, later statements on db_ would also be cut off at 300 ms.
    db_->Sql("RESET statement_timeout");
    // Every truncation of a geometry, and random bytes after a valid header.
    ewkbtest::Writer polygon;
    // One ring of four XYZ vertices: 1 + 4 + 4 + 4 + 4 + 4×24 = 113 bytes.
    polygon.Head(ewkbtest::kPolygon | ewkbtest::kZ, 2536).Uint32(1).Uint32(4);
    for (double e : {20512345.0, 20512445.0, 20512445.0, 20512345.0}) polygon.Double(e).Double(6098765.0).Double(2.0);
    // Prefixes of 0 to 112 bytes, each of which must be refused with 22P03.
    for (std::size_t n = 0; n < polygon.Bytes().size(); ++n) {
        const pgtest::SqlResult r =
            db_->Try("SELECT msk74__from_ewkb(" + ewkbtest::ByteaLiteral(polygon.Bytes().substr(0, n)) + ", 2)");
        EXPECT_EQ(r.sqlstate, "22P03") << n << ": " << r.error;
    }
    std::mt19937 random(74);
    for (int i = 0; i < 300; ++i) {
        // The first 9 bytes are the byte-order byte, the type and the SRID; random bytes follow
        // them.
        std::string bytes = polygon.Bytes().substr(0, 9);
        for (int n = random() % 200; n > 0; --n) bytes += static_cast<char>(random());
        // Through PostGIS's reader first; its outcome is not checked, only that the backend
        // survives it.
        db_->Try("SELECT msk74_from_sk42(ST_GeomFromEWKB(" + ewkbtest::ByteaLiteral(bytes) + "), 2)");
        // The extension's own EWKB reader must never end in XX000.
        const pgtest::SqlResult direct = db_->Try("SELECT msk74__from_ewkb(" + ewkbtest::ByteaLiteral(bytes) + ", 2)");
        EXPECT_NE(direct.sqlstate, "XX000") << direct.error;
        ASSERT_TRUE(db_->Alive()) << i;
    }
    ExpectAlive();
}

}  // namespace
