// A user's SK-42 files through the whole chain: gishost imports them, the
// tool's "all objects" runs over the bus, gishost exports MSK-74 zone 2; every
// exported point must lie where PROJ puts the original (within 5 cm, the
// series being a few millimetres off a rigorous transverse Mercator), and be
// the tool's own conversion bit for bit; msk74-convert on the same files
// gives the same numbers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "convert/Convert.h"
#include "hostmodel/json/Json.h"
#include "testing/BusHarness.h"
#include "testing/EndToEndChecks.h"
#include "testing/FakeWindow.h"
#include "testing/GisFixture.h"
#include "testing/ProjCheck.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

namespace fs = std::filesystem;

TEST(GisFilesOverTheBus, ImportConvertAllExportLandsWherePROJPutsIt) {
    // A directory named after the process id keeps concurrent runs from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("msk74-gis-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string gpkg = (dir / "sk42.gpkg").string(), shp = (dir / "lakes.shp").string();
    const std::string db = (dir / "gis.db").string(), out = (dir / "msk74.gpkg").string();
    // Two sources, a GeoPackage and a shapefile, each with its own CRS, are imported into one host
    // database.
    gisfixture::Make(gpkg, "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
    gisfixture::Make(shp, "ESRI Shapefile", gisfixture::kCm60, gisfixture::ShapefileLayers());
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--import", gpkg, shp}), 0);
    FakeWindow window;
    // These are the window's inputs: meridian 60, and the zone shared by the end-to-end checks,
    // which Msk74Of below also takes.
    window.meridian = "60";
    window.zone = endtoend::kZone;
    {
        // The host runs only inside this block. Host references are released while it and its bus
        // connection still exist.
        harness::Gishost host(db);
        transfer::Button4Click(window, [] { return tavrel::AttachToHost(); });
        transfer::ReleaseHostReferences();
    }
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    // Exporting with --crs msk74-2 writes the converted coordinates to a GeoPackage that GDAL
    // reads back below.
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--export", out, "--crs", "msk74-2"}), 0);

    GDALDatasetUniquePtr converted(GDALDataset::Open(out.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(converted);
    double worst = 0;
    std::size_t points = 0;
    // Each source is paired with the CRS string PROJ uses for its original points and with the
    // false easting the tool's conversion takes for that file.
    for (const auto& [path, crs, falseEasting] :
         {std::tuple{gpkg, "EPSG:2536", 20500000.0}, std::tuple{shp, "EPSG:2595", 500000.0}}) {
        const projcheck::Proj proj(crs, 2);
        GDALDatasetUniquePtr original(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
        for (OGRLayer* layer : original->GetLayers()) {
            // Layers are matched by name and features by reading order, so both files must list
            // features in the same order.
            OGRLayer* result = converted->GetLayerByName(layer->GetName());
            ASSERT_TRUE(result) << layer->GetName();
            result->ResetReading();
            for (auto& before : *layer) {
                OGRFeatureUniquePtr after(result->GetNextFeature());
                ASSERT_TRUE(after);
                std::vector<gisfixture::Point> from, to;
                if (before->GetGeometryRef()) gisfixture::Points(*before->GetGeometryRef(), from);
                if (after->GetGeometryRef()) gisfixture::Points(*after->GetGeometryRef(), to);
                ASSERT_EQ(from.size(), to.size());
                for (std::size_t i = 0; i < from.size(); ++i, ++points) {
                    // The distance from PROJ's point is kept only as a maximum; one bad point is
                    // enough to fail the 5 cm bound after the loop.
                    const PJ_XY expected = proj(from[i].x, from[i].y);
                    worst = std::max(worst, std::hypot(to[i].x - expected.x, to[i].y - expected.y));
                    // The tool's own conversion of the original must match the export exactly, not
                    // just within a tolerance.
                    const gisfixture::Point tool = gisfixture::Msk74Of(from[i], falseEasting, 60.0L, endtoend::kZone);
                    EXPECT_TRUE(endtoend::SameBits(to[i].x, tool.x) && endtoend::SameBits(to[i].y, tool.y))
                        << layer->GetName() << " point " << i;
                    // Heights pass through untouched and are compared with plain equality.
                    EXPECT_EQ(to[i].z, from[i].z);
                }
            }
        }
    }
    // A fixed count of 42 points keeps a run that compared nothing, or lost features, from
    // passing.
    EXPECT_EQ(points, 42u);
    EXPECT_LT(worst, 0.05);
    std::printf("%zu points, at most %.4f m from PROJ's\n", points, worst);

    // The same files through msk74-convert: the export's coordinates bit for bit.
    convert::Options direct;
    direct.zone = endtoend::kZone;
    direct.sources = {gpkg, shp};
    direct.output = (dir / "direct.gpkg").string();
    // The command-line converter is given the same zone and sources and runs without the host.
    convert::Convert(direct);
    GDALDatasetUniquePtr converter(GDALDataset::Open(direct.output.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(converter);
    std::size_t same = 0;
    for (OGRLayer* exported : converted->GetLayers()) {
        OGRLayer* layer = converter->GetLayerByName(exported->GetName());
        ASSERT_TRUE(layer) << exported->GetName();
        exported->ResetReading();
        // Here the converter's layer drives the loop and the export's features follow in order; z
        // is compared bit for bit too.
        for (auto& by : *layer) {
            OGRFeatureUniquePtr other(exported->GetNextFeature());
            ASSERT_TRUE(other);
            std::vector<gisfixture::Point> a, b;
            if (by->GetGeometryRef()) gisfixture::Points(*by->GetGeometryRef(), a);
            if (other->GetGeometryRef()) gisfixture::Points(*other->GetGeometryRef(), b);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i, ++same)
                EXPECT_TRUE(endtoend::SameBits(a[i].x, b[i].x) && endtoend::SameBits(a[i].y, b[i].y) &&
                            endtoend::SameBits(a[i].z, b[i].z))
                    << exported->GetName() << " point " << i;
        }
    }
    // The same 42 points, so neither path dropped or added any.
    EXPECT_EQ(same, 42u);
    fs::remove_all(dir);
}

// A user's slip: a map whose CRS has another axial meridian than the one
// typed. "All objects" is refused naming it before anything is written; with
// its meridian typed and only its map shown, "visible maps" converts it bit
// for bit as ever.
TEST(GisFilesOverTheBus, AMapOfAnotherMeridianIsRefusedUntilItsMeridianIsTyped) {
    const fs::path dir = fs::temp_directory_path() / ("msk74-meridian-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string gpkg = (dir / "sk42.gpkg").string(), shp = (dir / "lakes.shp").string();
    const std::string db = (dir / "gis.db").string();
    const std::string before = (dir / "before.json").string(), after = (dir / "after.json").string();
    gisfixture::Make(gpkg, "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
    // The shapefile is made with meridian 63 while 60 stays typed.
    gisfixture::Make(shp, "ESRI Shapefile", gisfixture::kCm63, gisfixture::ShapefileLayers());
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--import", gpkg, shp}), 0);
    // This export holds the state before any command and is the reference for the final
    // comparison.
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--export", before}), 0);
    FakeWindow window;
    window.meridian = "60";
    window.zone = endtoend::kZone;
    {
        harness::Gishost host(db);
        try {
            transfer::Button4Click(window, [] { return tavrel::AttachToHost(); });
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            // The refusal names the layer 'lakes' and both meridians, and it comes before any
            // vertex is logged.
            EXPECT_STREQ(e.what(), "Слой 'lakes' в системе с осевым меридианом 63, а введён 60");
        }
        transfer::ReleaseHostReferences();
        EXPECT_TRUE(window.log.empty());
        // No vertex is left pending on the host, so the refused run wrote nothing.
        EXPECT_EQ(harness::Control("PendingVertices").arguments().at(0).toUInt(), 0u);

        // With entry 0 hidden, only the shapefile's map is visible, so 'visible maps' reaches only
        // the lakes.
        harness::Control("SetEntryVisible", {0, false});  // the GeoPackage's map
        window.meridian = "63";
        transfer::SpeedButton1Click(window, [] { return tavrel::AttachToHost(); });
        transfer::ReleaseHostReferences();
    }
    // Only the visible-maps run leaves a message, 'END'; the refused run added none.
    EXPECT_EQ(window.messages, std::vector<std::string>{"END"});
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--export", after}), 0);
    const hostmodel::Dataset original = hostmodel::ReadJsonFile(before);
    endtoend::Ids lakes;
    // The second map's objects are the two lakes, and ExpectMoved takes them as the moved set at
    // meridian 63.
    for (const hostmodel::MapObject& o : original.projects[0].maps[1].layers[0].objects) lakes.insert(o.id);
    ASSERT_EQ(lakes.size(), 2u);
    endtoend::ExpectMoved(original, hostmodel::ReadJsonFile(after), lakes, 63.0L, 20);
    fs::remove_all(dir);
}

}  // namespace
