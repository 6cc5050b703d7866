// The tool against a running QGIS, as a user meets it: QGIS with the plugin
// on a virtual screen and the test's own session bus, a project of SK-42
// files made by GDAL, the tool's commands over the bus; the files read back
// with GDAL afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gis/Crs.h"
#include "qgishost/tests/QgisRun.h"
#include "testing/FakeWindow.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

namespace fs = std::filesystem;

// "Перенос видимых" with the WGS 84 map hidden: the SK-42 layers of the
// visible maps converted in their files, the hidden ones untouched; then the
// WGS 84 map alone is refused before anything is written there.
TEST(QgisOverTheBus, VisibleMapsAreConvertedInTheirFilesAndWgs84IsRefused) {
    const fs::path dir = fs::temp_directory_path() / ("msk74-qgis-" + std::to_string(::getpid()));
    const auto before = qgisrun::MakeProject(dir);
    FakeWindow window;
    window.meridian = "60";
    window.zone = "2";
    const transfer::AttachFunction attach = [] { return tavrel::AttachToHost(); };
    {
        qgisrun::Qgis qgis(dir);
        ASSERT_TRUE(qgisrun::HideGaugesOnceLoaded());
        transfer::SpeedButton1Click(window, attach);
        EXPECT_EQ(window.messages, std::vector<std::string>{"END"});
        EXPECT_FALSE(window.log.empty());

        for (int entry = 0; entry < qgisrun::kGaugesEntry; ++entry) harness::Control("SetEntryVisible", {entry, false});
        harness::Control("SetEntryVisible", {qgisrun::kGaugesEntry, true});
        std::string said = "no error";
        try {
            transfer::SpeedButton1Click(window, attach);
        } catch (const tavrel::HostError& e) {
            said = e.description();
        } catch (const std::runtime_error& e) {  // the tool's own refusal, quoting the host
            said = e.what();
        }
        EXPECT_NE(said.find("gauges"), std::string::npos) << said;
        EXPECT_NE(said.find("WGS 84"), std::string::npos) << said;
        EXPECT_EQ(harness::Control("PendingVertices").arguments().at(0).toUInt(), 0u);
        transfer::ReleaseHostReferences();

        // An extent that is not finite is refused, not handed to the canvas.
        for (const double bad : {std::nan(""), double(INFINITY)}) {
            std::string refused = "no error";
            try {
                harness::Control("SetExtent", {20500000.0, 6090000.0, bad, 6099000.0});
            } catch (const std::runtime_error& e) {
                refused = e.what();
            }
            EXPECT_NE(refused.find("A bound of the extent is not a finite number"), std::string::npos) << refused;
        }
    }
    const int vertices = qgisrun::ExpectLayers(
        dir, before,
        {{"дороги", true}, {"parcels", true}, {"wells", true}, {"lakes", true}, {"trails", false}, {"gauges", false}});
    EXPECT_GT(vertices, 40);
    fs::remove_all(dir);
}

// The finishing step over the bus: the same files imported into gishost,
// "Перенос всех" against each host, gishost's export in MSK-74 zone 2; in
// QGIS the layers the run converted, marked as zone 2, equal that export bit
// for bit, keep their fields and FIDs, and read in GDAL as the zone's CRS.
// The controls that fail calls or end QGIS are a test's, asked for in
// QGIS's environment: in a user's QGIS any program on the session bus could
// call them. Without it they are unknown methods and a run goes on with
// QGIS alive; with it, ExitAtCall ends QGIS at the next operation.
TEST(QgisOverTheBus, FaultControlsAreServedOnlyWhenTheEnvironmentAsks) {
    const fs::path dir = fs::temp_directory_path() / ("msk74-qgis-controls-" + std::to_string(::getpid()));
    qgisrun::MakeProject(dir, true);
    FakeWindow window;
    window.meridian = "60";
    window.zone = "2";
    const transfer::AttachFunction attach = [] { return tavrel::AttachToHost(); };
    const qulonglong first = 1;
    {
        qgisrun::Qgis qgis(dir);
        const std::vector<std::pair<tavrel::ops::ControlName, QVariantList>> calls = {
            {"ClearFaults", {}},
            {"StartCallLog", {}},
            {"CallLog", {}},
            {"FailCall", {QStringLiteral("*"), first, 0x80004005u, QStringLiteral("сбой")}},
            {"ExitAtCall", {QStringLiteral("*"), first}}};
        for (const auto& [member, args] : calls) {
            std::string said = "no error";
            try {
                harness::Control(member, args);
            } catch (const std::runtime_error& e) {
                said = e.what();
            }
            EXPECT_NE(said.find("No control method " + std::string(member.Name())), std::string::npos) << said;
        }
        transfer::SpeedButton1Click(window, attach);
        EXPECT_EQ(window.messages, std::vector<std::string>{"END"});
        transfer::ReleaseHostReferences();
        EXPECT_TRUE(harness::HostOnBus());
        EXPECT_EQ(harness::Control("PendingVertices").arguments().at(0).toUInt(), 0u);
    }
    {
        qgisrun::Qgis qgis(dir, {"MSK74_TEST_CONTROLS=1"});
        harness::Control("ExitAtCall", {QStringLiteral("*"), first});
        try {
            transfer::SpeedButton1Click(window, attach);
        } catch (...) {  // the host gone mid-command
        }
        transfer::ReleaseHostReferences();
        EXPECT_TRUE(harness::WaitFor([] { return !harness::HostOnBus(); }));
    }
    fs::remove_all(dir);
}

TEST(QgisOverTheBus, MarkedLayersEqualGishostsExportOfTheSameRun) {
    using namespace qgisrun;
    const fs::path dir = fs::temp_directory_path() / ("msk74-qgis-mark-" + std::to_string(::getpid()));
    const auto before = MakeProject(dir, true);
    FakeWindow window;
    window.meridian = "60";
    window.zone = "2";
    const transfer::AttachFunction attach = [] { return tavrel::AttachToHost(); };
    const std::string db = (dir / "host.db").string(), exported = (dir / "export.gpkg").string();
    ASSERT_EQ(
        harness::Gishost::Run({"--db", db, "--import", (dir / "city.gpkg").string(), (dir / "lakes.shp").string()}),
        0);
    {
        harness::Gishost host(db);
        transfer::Button4Click(window, attach);
        transfer::ReleaseHostReferences();
    }
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--export", exported, "--crs", "msk74-2"}), 0);

    const char* converted[] = {"дороги", "parcels", "wells", "lakes"};
    {
        Qgis qgis(dir);
        ASSERT_TRUE(WaitForMeridian60Project());
        window.messages.clear();
        transfer::Button4Click(window, attach);
        EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
        transfer::ReleaseHostReferences();
        // The run's link closed: the next run is another, refused the layers
        // converted and not marked, and writes nothing (the comparison below).
        std::string again = "no error";
        try {
            transfer::Button4Click(window, attach);
        } catch (const std::exception& e) {
            again = e.what();
        }
        transfer::ReleaseHostReferences();
        EXPECT_NE(again.find("holds MSK-74 numbers already: an earlier run converted"), std::string::npos) << again;
        EXPECT_NE(again.find("mark it as MSK-74 zone 2"), std::string::npos) << again;
        const QStringList ids = harness::Control("ConvertedLayers").arguments().at(0).toStringList();
        ASSERT_EQ(ids.size(), static_cast<int>(std::size(converted))) << ids.join(' ').toStdString();
        for (const QString& id : ids) harness::Control("MarkLayer", {id, 2});
        EXPECT_TRUE(harness::Control("ConvertedLayers").arguments().at(0).toStringList().isEmpty());
        EXPECT_THROW(harness::Control("MarkLayer", {ids[0], 2}), std::runtime_error);  // marked already
    }
    const OGRSpatialReference zone2 = gis::Msk74Zone(2);
    double worst = 0;
    int exact = 0, vertices = 0;
    for (const char* name : converted) {
        const fs::path file = dir / std::find_if(std::begin(kLayers), std::end(kLayers), [&](const LayerFile& l) {
                                        return std::string(l.layer) == name;
                                    })->file;
        const Layer marked = ReadLayer(file, name), theirs = ReadLayer(exported, name);
        {
            GDALDatasetUniquePtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
            const OGRSpatialReference* srs = ds->GetLayerByName(name)->GetSpatialRef();
            EXPECT_TRUE(srs && srs->IsSame(&zone2)) << name;
        }
        ASSERT_EQ(marked.size(), before.at(name).size()) << name;
        for (const auto& [fid, was] : before.at(name)) {
            const std::string where = std::string(name) + " feature " + std::to_string(fid);
            const Feature& now = marked.at(fid);
            EXPECT_EQ(now.rest, was.rest) << where;
            ASSERT_EQ(now.points.size(), theirs.at(fid).points.size()) << where;
            for (std::size_t i = 0; i < now.points.size(); ++i, ++vertices) {
                const gisfixture::Point &a = now.points[i], &b = theirs.at(fid).points[i];
                worst = std::max({worst, std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z)});
                exact += testbits::SameBits(a.x, b.x) && testbits::SameBits(a.y, b.y) && testbits::SameBits(a.z, b.z);
            }
        }
    }
    std::printf("marked over the bus vs gishost's export: %d vertices, %d bit for bit, worst difference %.3g m\n",
                vertices, exact, worst);
    EXPECT_EQ(exact, vertices);
    EXPECT_GT(vertices, 40);
    fs::remove_all(dir);
}

// QGIS closed between the run and the marking: the next QGIS on the same
// profile lists the converted layers from the plugin's own file and marks
// them from their files' numbers, within the last bits those keep.
TEST(QgisOverTheBus, AQgisRestartedBeforeTheMarkingStillMarks) {
    using namespace qgisrun;
    const fs::path dir = fs::temp_directory_path() / ("msk74-qgis-restart-" + std::to_string(::getpid()));
    const auto before = MakeProject(dir, true);
    FakeWindow window;
    window.meridian = "60";
    window.zone = "2";
    const transfer::AttachFunction attach = [] { return tavrel::AttachToHost(); };
    {
        Qgis qgis(dir);
        ASSERT_TRUE(WaitForMeridian60Project());
        transfer::Button4Click(window, attach);
        EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
        transfer::ReleaseHostReferences();
    }
    const char* converted[] = {"дороги", "parcels", "wells", "lakes"};
    {
        Qgis qgis(dir);
        ASSERT_TRUE(WaitForMeridian60Project());
        const QStringList ids = harness::Control("ConvertedLayers").arguments().at(0).toStringList();
        ASSERT_EQ(ids.size(), static_cast<int>(std::size(converted))) << ids.join(' ').toStdString();
        for (const QString& id : ids) harness::Control("MarkLayer", {id, 2});
        EXPECT_TRUE(harness::Control("ConvertedLayers").arguments().at(0).toStringList().isEmpty());
    }
    const OGRSpatialReference zone2 = gis::Msk74Zone(2);
    double worst = 0;
    int vertices = 0;
    for (const LayerFile& l : kLayers) {
        if (std::find_if(std::begin(converted), std::end(converted),
                         [&](const char* name) { return std::string(name) == l.layer; }) == std::end(converted))
            continue;
        const auto marked = gisfixture::ReadLayerByFid((dir / l.file).string(), l.layer);
        EXPECT_TRUE(marked.srs && marked.srs->IsSame(&zone2)) << l.layer;
        for (const auto& [fid, was] : before.at(l.layer)) {
            const auto& now = marked.features.at(fid);
            ASSERT_EQ(now.points.size(), was.points.size()) << l.layer;
            for (std::size_t i = 0; i < was.points.size(); ++i, ++vertices) {
                const gisfixture::Point& p = was.points[i];
                const auto moved = gisfixture::Msk74Of(p, l.falseEasting);
                worst = std::max({worst, std::fabs(now.points[i].x - moved.x), std::fabs(now.points[i].y - moved.y)});
            }
        }
    }
    std::printf("marked after a restart: %d vertices, worst difference %.3g m from the written values\n", vertices,
                worst);
    EXPECT_GT(vertices, 40);
    EXPECT_LT(worst, 2e-9);
    fs::remove_all(dir);
}

}  // namespace
