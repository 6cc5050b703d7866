// The tool's own commands run in process against the QGIS host's model,
// the files then read back with GDAL: every converted vertex is the
// conversion of the original bit for bit (in the file's numbers: one
// addition each of the false easting and 6,000,000), every attribute and
// every other feature as it was.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "geodesy/Geodesy.h"
#include "hostmodel/model/Model.h"
#include "qgishost/model/QgisModel.h"
#include "qgishost/tests/QgisFixture.h"
#include "testing/Bits.h"
#include "testing/FakeWindow.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

using tavrel::HostError;
using testbits::SameBits;
using Strings = std::vector<std::string>;

// A feature as GDAL reads it: everything but the geometry as text, the
// geometry's type and vertices.
using FileFeature = gisfixture::FeatureRead;
using FileLayer = std::map<GIntBig, FileFeature>;

FileLayer ReadLayer(const std::string& path, const std::string& name) {
    return gisfixture::ReadLayerByFid(path, name).features;
}

struct LayerFile {
    const char* layer;
    std::string qgisfixture::Files::*file;
    double falseEasting;
    // QGIS writes any single geometry into a layer declared multi as a multi
    // of one member, a user's own edit too.
    bool multi;
};
const LayerFile kLayers[] = {
    {"дороги", &qgisfixture::Files::city, 20'500'000, false},  {"parcels", &qgisfixture::Files::city, 20'500'000, true},
    {"wells", &qgisfixture::Files::city, 20'500'000, false},   {"lakes", &qgisfixture::Files::lakes, 500'000, false},
    {"trails", &qgisfixture::Files::zone11, 11'500'000, true}, {"gauges", &qgisfixture::Files::wgs84, 0, false},
};

class QgisTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        transfer::ReleaseHostReferences();
        for (const LayerFile& l : kLayers) before[l.layer] = ReadLayer(data.files.*l.file, l.layer);
    }
    void TearDown() override { transfer::ReleaseHostReferences(); }

    // Each layer converted with meridian and zone, or as it was.
    void ExpectLayers(const std::map<std::string, bool>& converted, long double meridian, const char* zone) {
        ExpectFeatures([&](const std::string& layer, GIntBig) { return converted.at(layer); }, meridian, zone);
    }
    // Each feature converted where converted(layer, fid) says so, else as it was.
    void ExpectFeatures(const std::function<bool(const std::string&, GIntBig)>& converted, long double meridian,
                        const char* zone) {
        for (const LayerFile& l : kLayers) {
            const FileLayer after = ReadLayer(data.files.*l.file, l.layer);
            const FileLayer& was = before.at(l.layer);
            ASSERT_EQ(after.size(), was.size()) << l.layer;
            for (const auto& [fid, feature] : was) {
                const bool done = converted(l.layer, fid);
                const FileFeature& now = after.at(fid);
                const std::string where = std::string(l.layer) + " feature " + std::to_string(fid);
                EXPECT_EQ(now.rest, feature.rest) << where;
                const bool promoted = done && l.multi && !OGR_GT_IsSubClassOf(feature.type, wkbGeometryCollection);
                EXPECT_EQ(now.type, promoted ? OGR_GT_GetCollection(feature.type) : feature.type) << where;
                ASSERT_EQ(now.points.size(), feature.points.size()) << where;
                for (std::size_t i = 0; i < feature.points.size(); ++i) {
                    const auto& p = feature.points[i];
                    gisfixture::Point expected = p;
                    if (done) {
                        const auto moved =
                            geodesy::ReprojectPoint(p.y - 6'000'000.0, p.x - l.falseEasting, meridian, zone);
                        expected = {moved.y + l.falseEasting, moved.x + 6'000'000.0, p.z};
                    }
                    EXPECT_TRUE(SameBits(now.points[i].x, expected.x) && SameBits(now.points[i].y, expected.y) &&
                                SameBits(now.points[i].z, expected.z))
                        << where << " vertex " << i << (done ? " converted" : " untouched");
                }
            }
            ++checkedLayers;
        }
    }

    qgisfixture::Project data;
    std::map<std::string, FileLayer> before;
    // The canvas on zone 20: stored X 90,000–99,500, Y −5,500–14,000.
    struct Canvas : qgishost::MapCanvasView {
        QgsRectangle Extent() const override { return QgsRectangle(20494500, 6090000, 20514000, 6099500); }
        QSize Size() const override { return {300, 200}; }
        QgsCoordinateReferenceSystem Crs() const override {
            return QgsCoordinateReferenceSystem::fromEpsgId(gisfixture::kZone20);
        }
    };
    qgishost::QgisModel model{data.project, std::make_shared<Canvas>()};
    FakeWindow window;
    transfer::AttachFunction attach = [this] { return model.Application(); };
    int checkedLayers = 0;
};

std::string HostErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const HostError& e) {
        return e.description();
    }
    return "no error";
}

// "Перенос всех" converts every SK-42 layer of every vector map, passes over
// the raster and stops at the WGS 84 layer, the last, before writing there.
TEST_F(QgisTransferTest, TransferAllConvertsEverySk42LayerAndStopsAtWgs84) {
    window.meridian = "60";
    window.zone = "2";
    const std::string said = HostErrorOf([&] { transfer::Button4Click(window, attach); });
    EXPECT_NE(said.find("Layer 'gauges'"), std::string::npos) << said;
    EXPECT_NE(said.find("'WGS 84'"), std::string::npos) << said;
    EXPECT_EQ(model.PendingVertices(), 0u);
    ExpectLayers(
        {{"дороги", true}, {"parcels", true}, {"wells", true}, {"lakes", true}, {"trails", true}, {"gauges", false}},
        60.0L, "2");
    EXPECT_EQ(checkedLayers, 6);
    for (const char* name : {"дороги", "lakes", "trails"}) EXPECT_FALSE(data.Layer(name).isEditable()) << name;
}

// "Перенос скрытых": the hidden map alone (the 6° zone, its own meridian).
TEST_F(QgisTransferTest, HiddenMapsAreTheNodesWithTheirCheckBoxCleared) {
    window.meridian = "63";
    window.zone = "3";
    window.visibleMaps = false;
    transfer::SpeedButton1Click(window, attach);
    EXPECT_EQ(window.messages, (std::vector<std::string>{"END"}));
    ExpectLayers({{"дороги", false},
                  {"parcels", false},
                  {"wells", false},
                  {"lakes", false},
                  {"trails", true},
                  {"gauges", false}},
                 63.0L, "3");
}

// "Вписанные в окно": the objects wholly inside the canvas, each layer's
// numbers taken in its own stored form; the WGS 84 layer's query is refused.
TEST_F(QgisTransferTest, InWindowConvertsTheObjectsWhollyInsideTheCanvas) {
    window.meridian = "60";
    window.zone = "1";
    const std::string said = HostErrorOf([&] { transfer::Button2Click(window, attach); });
    EXPECT_NE(said.find("Layer 'gauges'"), std::string::npos) << said;
    EXPECT_EQ(Strings(window.log.begin(), window.log.begin() + 4),
              (Strings{"левая -5500", "нижняя 90000", "правая 14000", "верхняя 99500"}));
    const std::set<std::pair<std::string, GIntBig>> inside = {
        {"дороги", 20}, {"parcels", 1}, {"wells", 7}, {"wells", 8}};
    ExpectFeatures([&](const std::string& layer, GIntBig fid) { return inside.count({layer, fid}) > 0; }, 60.0L, "1");
}

struct Refused {
    const char* why;
    const char* layer;
    GIntBig fid;
    std::function<void(qgisfixture::Project&, gishost::FaultPlan&)> stage;
    const char* said;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.why; }

class QgisRefusalTest : public QgisTransferTest, public ::testing::WithParamInterface<Refused> {};

// Whatever stops the selected object's transfer leaves it, and everything
// else, as it was, and nothing pending.
TEST_P(QgisRefusalTest, LeavesTheObjectAsItWas) {
    const Refused& c = GetParam();
    gishost::FaultPlan faults;
    c.stage(data, faults);
    model.SetCallHook([&](std::string_view op, std::uint64_t call) { faults(op, call); });
    data.Layer(c.layer).selectByIds({c.fid});
    const std::string said = HostErrorOf([&] { transfer::Button1Click(window, attach); });
    EXPECT_NE(said.find(c.said), std::string::npos) << c.why << ": " << said;
    EXPECT_EQ(model.PendingVertices(), 0u) << c.why;
    ExpectLayers({{"дороги", false},
                  {"parcels", false},
                  {"wells", false},
                  {"lakes", false},
                  {"trails", false},
                  {"gauges", false}},
                 60.0L, "1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QgisRefusalTest,
    ::testing::Values(
        Refused{"a failure at the second vertex of a line", "дороги", 10,
                [](qgisfixture::Project&, gishost::FaultPlan& f) { f.FailAt("UpdateVertex", 2, 0x80004005, "сбой"); },
                "сбой"},
        Refused{"a failure at a hole's last vertex", "parcels", 1,
                [](qgisfixture::Project&, gishost::FaultPlan& f) { f.FailAt("UpdateVertex", 8, 0x80004005, "сбой"); },
                "сбой"},
        Refused{"the commit fails", "wells", 7,
                [](qgisfixture::Project&, gishost::FaultPlan& f) { f.FailAt("CommitChanges", 1, 0x80004005, "сбой"); },
                "сбой"},
        Refused{"the user's unsaved edit in the layer", "lakes", 0,
                [](qgisfixture::Project& d, gishost::FaultPlan&) {
                    QgsVectorLayer& lakes = d.Layer("lakes");
                    lakes.startEditing();
                    lakes.changeAttributeValue(1, lakes.fields().indexOf("name"), QStringLiteral("Тургояк"));
                },
                "holds unsaved edits"},
        Refused{"a layer in WGS 84", "gauges", 1, [](qgisfixture::Project&, gishost::FaultPlan&) {}, "'WGS 84'"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(QgisTransferTest, TheUsersUnsavedEditStaysTheirs) {
    QgsVectorLayer& lakes = data.Layer("lakes");
    ASSERT_TRUE(lakes.startEditing());
    ASSERT_TRUE(lakes.changeAttributeValue(1, lakes.fields().indexOf("name"), QStringLiteral("Тургояк")));
    lakes.selectByIds({0});
    EXPECT_THROW(transfer::Button1Click(window, attach), HostError);
    EXPECT_TRUE(lakes.isEditable() && lakes.isModified());
    EXPECT_EQ(lakes.getFeature(1).attribute(QStringLiteral("name")).toString(), QStringLiteral("Тургояк"));
}

}  // namespace
