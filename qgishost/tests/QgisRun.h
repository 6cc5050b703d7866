// What the tests that start QGIS itself share (the tool's side, Qt 6): QGIS
// with the plugin on a virtual screen, the test project's layers as GDAL
// reads them, and the check of a run against them.
#pragma once

#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/qgis/QgisProcess.h"
#include "testing/Bits.h"
#include "testing/BusHarness.h"
#include "testing/GisFixture.h"

namespace qgisrun {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qgistest::Qgis;
using qgistest::RunProgram;

// A layer's features as GDAL reads them, by FID: every vertex, and the
// rest (fields, FID) as text.
using Feature = gisfixture::FeatureRead;
using Layer = std::map<GIntBig, Feature>;

inline Layer ReadLayer(const fs::path& path, const char* name) {
    return gisfixture::ReadLayerByFid(path.string(), name).features;
}

// The project's layers (qgis_make_project's): its map entries, top to
// bottom, are the group of city.gpkg's layers, lakes, a raster, trails
// (hidden), gauges (WGS 84).
struct LayerFile {
    const char* layer;
    const char* file;
    double falseEasting;
};
inline const LayerFile kLayers[] = {
    {"дороги", "city.gpkg", 20'500'000}, {"parcels", "city.gpkg", 20'500'000},  {"wells", "city.gpkg", 20'500'000},
    {"lakes", "lakes.shp", 500'000},     {"trails", "zone11.gpkg", 11'500'000}, {"gauges", "wgs84.gpkg", 0},
};
inline constexpr int kGaugesEntry = 4;

// The project's files in dir (qgis_make_project), as GDAL reads them; with
// meridian60, a project of the layers of the axial meridian 60 alone (no
// trails, no gauges: a run over every layer takes one meridian).
inline std::map<std::string, Layer> MakeProject(const fs::path& dir, bool meridian60 = false) {
    GDALAllRegister();
    fs::create_directories(dir);
    std::vector<std::string> command = {QGIS_MAKE_PROJECT, dir.string()};
    if (meridian60) command.insert(command.begin() + 1, "--meridian-60");
    if (RunProgram(command) != 0) throw std::runtime_error("qgis_make_project failed");
    std::map<std::string, Layer> layers;
    for (const LayerFile& l : kLayers) layers[l.layer] = ReadLayer(dir / l.file, l.layer);
    return layers;
}

// Waits until QGIS has read the project (the plugin serves from QGIS's
// start, the project comes after), showing or hiding the WGS 84 map.
inline bool WaitForProject(bool gaugesVisible) {
    return harness::WaitFor(
        [gaugesVisible] {
            try {
                harness::Control("SetEntryVisible", {kGaugesEntry, gaugesVisible});
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        60s);
}
inline bool HideGaugesOnceLoaded() { return WaitForProject(false); }

// Waits until QGIS has read a project of the meridian-60 layers.
inline bool WaitForMeridian60Project() {
    return harness::WaitFor(
        [] {
            try {
                harness::Control("SetEntryVisible", {0, true});
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        60s);
}

// Each layer converted (meridian 60, zone 2) or as it was, bit for bit;
// every field and FID as it was. Returns how many vertices it compared.
inline int ExpectLayers(const fs::path& dir, const std::map<std::string, Layer>& before,
                        const std::map<std::string, bool>& converted) {
    int vertices = 0;
    for (const LayerFile& l : kLayers) {
        const Layer after = ReadLayer(dir / l.file, l.layer);
        const Layer& was = before.at(l.layer);
        EXPECT_EQ(after.size(), was.size()) << l.layer;
        for (const auto& [fid, feature] : was) {
            if (!after.count(fid)) continue;
            const Feature& now = after.at(fid);
            const std::string where = std::string(l.layer) + " feature " + std::to_string(fid);
            EXPECT_EQ(now.rest, feature.rest) << where;
            EXPECT_EQ(now.points.size(), feature.points.size()) << where;
            for (std::size_t i = 0; i < std::min(feature.points.size(), now.points.size()); ++i, ++vertices) {
                const gisfixture::Point& p = feature.points[i];
                gisfixture::Point expected = p;
                if (converted.at(l.layer)) {
                    expected = gisfixture::Msk74InSourceFormOf(p, l.falseEasting);
                }
                EXPECT_TRUE(testbits::SameBits(now.points[i].x, expected.x) &&
                            testbits::SameBits(now.points[i].y, expected.y) &&
                            testbits::SameBits(now.points[i].z, expected.z))
                    << where << " vertex " << i;
            }
        }
    }
    return vertices;
}

}  // namespace qgisrun
