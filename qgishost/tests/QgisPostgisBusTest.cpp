// The tool against a running QGIS whose layers are PostGIS tables of a
// private cluster: QGIS with the plugin on a virtual screen and the test's
// own session bus, "Перенос всех" over the bus, every table marked as MSK-74
// zone 2 through the plugin's control, the tables read back with GDAL
// afterwards.
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gis/Crs.h"
#include "testing/qgis/QgisProcess.h"
#include "testing/Bits.h"
#include "testing/BusHarness.h"
#include "testing/FakeWindow.h"
#include "testing/GisFixture.h"
#include "testing/PostgresCluster.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testbits::SameBits;

using Row = gisfixture::FeatureRead;  // rest: the key and every other column, as text
using Rows = std::map<GIntBig, Row>;

Rows ReadTable(const std::string& gdal, const char* name) { return gisfixture::ReadLayerByFid(gdal, name).features; }

// The tables qgis_make_project loads, with their false eastings (all of the
// axial meridian 60).
const std::pair<const char*, double> kTables[] = {
    {"дороги", 20'500'000}, {"parcels", 20'500'000}, {"wells", 20'500'000}, {"lakes", 500'000}, {"trails", 20'500'000},
};

TEST(QgisPostgisOverTheBus, TransferAllConvertsEveryTableInTheDatabase) {
    GDALAllRegister();
    pgtest::PostgresCluster cluster;
    const fs::path dir = fs::temp_directory_path() / ("msk74-qgis-pg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_EQ(qgistest::RunProgram({QGIS_MAKE_PROJECT, dir.string(), cluster.Conninfo()}), 0);
    std::map<std::string, Rows> before;
    for (const auto& [table, easting] : kTables) before[table] = ReadTable(cluster.Gdal(), table);
    FakeWindow window;
    window.meridian = "60";
    window.zone = "2";
    {
        qgistest::Qgis qgis(dir);
        // The plugin serves from QGIS's start; the project's layers come after.
        ASSERT_TRUE(harness::WaitFor(
            [] {
                try {
                    harness::Control("SetEntryVisible", {0, true});
                    return true;
                } catch (const std::runtime_error&) {
                    return false;
                }
            },
            60s));
        transfer::Button4Click(window, [] { return tavrel::AttachToHost(); });
        EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
        EXPECT_EQ(harness::Control("PendingVertices").arguments().at(0).toUInt(), 0u);
        transfer::ReleaseHostReferences();
        const QStringList ids = harness::Control("ConvertedLayers").arguments().at(0).toStringList();
        ASSERT_EQ(ids.size(), static_cast<int>(std::size(kTables))) << ids.join(' ').toStdString();
        for (const QString& id : ids) harness::Control("MarkLayer", {id, 2});
    }
    fs::remove_all(dir);

    // Marked: the plain MSK-74 numbers the tool wrote, bit for bit, in the
    // zone's CRS as the table itself says it.
    const OGRSpatialReference zone2 = gis::Msk74Zone(2);
    int vertices = 0;
    for (const auto& [table, easting] : kTables) {
        const auto read = gisfixture::ReadLayerByFid(cluster.Gdal(), table);
        EXPECT_TRUE(read.srs && read.srs->IsSame(&zone2)) << table;
        const Rows& after = read.features;
        ASSERT_EQ(after.size(), before.at(table).size()) << table;
        for (const auto& [key, row] : before.at(table)) {
            const Row& now = after.at(key);
            const std::string where = std::string(table) + " row " + std::to_string(key);
            EXPECT_EQ(now.rest, row.rest) << where;
            ASSERT_EQ(now.points.size(), row.points.size()) << where;
            for (std::size_t i = 0; i < row.points.size(); ++i, ++vertices) {
                const gisfixture::Point& p = row.points[i];
                const gisfixture::Point expected = gisfixture::Msk74Of(p, easting);
                EXPECT_TRUE(SameBits(now.points[i].x, expected.x) && SameBits(now.points[i].y, expected.y) &&
                            SameBits(now.points[i].z, expected.z))
                    << where << " vertex " << i;
            }
        }
    }
    EXPECT_GT(vertices, 40);
}

}  // namespace
