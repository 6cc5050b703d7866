// The tool against a running QGIS, as a user meets it: QGIS with the plugin
// on a virtual screen and the test's own session bus, a project of SK-42
// files made by GDAL, the tool's commands over the bus; the files read back
// with GDAL afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        }
        EXPECT_NE(said.find("gauges"), std::string::npos) << said;
        EXPECT_NE(said.find("WGS 84"), std::string::npos) << said;
        EXPECT_EQ(harness::Control("PendingVertices").arguments().at(0).toUInt(), 0u);
        transfer::ReleaseHostReferences();
    }
    const int vertices = qgisrun::ExpectLayers(
        dir, before,
        {{"дороги", true}, {"parcels", true}, {"wells", true}, {"lakes", true}, {"trails", false}, {"gauges", false}});
    EXPECT_GT(vertices, 40);
    fs::remove_all(dir);
}

}  // namespace
