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

#include <qgslayertree.h>

#include "hostmodel/model/Model.h"
#include "qgishost/model/QgisModel.h"
#include "testing/qgis/QgisFixture.h"
#include "testing/Bits.h"
#include "testing/FakeWindow.h"
#include "testing/HostErrorOf.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

using hosterror::HostErrorOf;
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
    // Every file as it was.
    void ExpectNothingConverted() {
        ExpectFeatures([](const std::string&, GIntBig) { return false; }, 60.0L, "1");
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
                        expected = gisfixture::Msk74InSourceFormOf(p, l.falseEasting, meridian, zone);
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
    // The layers of meridian 60 in SK-42 alone: a run that would reach
    // trails (meridian 63) or gauges (WGS 84) with meridian 60 is refused
    // before it writes anything.
    void KeepMeridian60Only() {
        for (const char* name : {"trails", "gauges"}) {
            data.project.removeMapLayer(data.Layer(name).id());
            data.layers.erase(name);
        }
    }
    qgishost::QgisModel model{data.project, std::make_shared<Canvas>()};
    FakeWindow window;
    transfer::AttachFunction attach = [this] { return model.Application(); };
    int checkedLayers = 0;
};

// "Перенос всех" converts every SK-42 layer of every vector map and passes
// over the raster.
TEST_F(QgisTransferTest, TransferAllConvertsEverySk42Layer) {
    KeepMeridian60Only();
    window.meridian = "60";
    window.zone = "2";
    const std::string said = HostErrorOf([&] { transfer::Button4Click(window, attach); });
    EXPECT_EQ(said, "no error");
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    EXPECT_EQ(model.PendingVertices(), 0u);
    ExpectLayers(
        {{"дороги", true}, {"parcels", true}, {"wells", true}, {"lakes", true}, {"trails", false}, {"gauges", false}},
        60.0L, "2");
    EXPECT_EQ(checkedLayers, 6);
    for (const char* name : {"дороги", "lakes"}) EXPECT_FALSE(data.Layer(name).isEditable()) << name;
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
// numbers taken in its own stored form.
TEST_F(QgisTransferTest, InWindowConvertsTheObjectsWhollyInsideTheCanvas) {
    KeepMeridian60Only();
    window.meridian = "60";
    window.zone = "1";
    const std::string said = HostErrorOf([&] { transfer::Button2Click(window, attach); });
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"}) << said;
    EXPECT_EQ(Strings(window.log.begin(), window.log.begin() + 4),
              (Strings{"левая -5500", "нижняя 90000", "правая 14000", "верхняя 99500"}));
    const std::set<std::pair<std::string, GIntBig>> inside = {
        {"дороги", 20}, {"parcels", 1}, {"wells", 7}, {"wells", 8}};
    ExpectFeatures([&](const std::string& layer, GIntBig fid) { return inside.count({layer, fid}) > 0; }, 60.0L, "1");
}

class QgisSameTableTest : public QgisTransferTest, public ::testing::WithParamInterface<const char*> {};

// Two layers on one table (the same table again, or a filtered part of it)
// refuse the run before it writes, naming both layers and the table: the
// table is converted once.
TEST_P(QgisSameTableTest, ARunConvertsATableOnce) {
    KeepMeridian60Only();
    QgsVectorLayer* again = qgisfixture::OgrLayer(data.files.city, "дороги");
    again->setName(QStringLiteral("дороги again"));
    again->setSubsetString(QString::fromUtf8(GetParam()));
    data.project.addMapLayer(again, false);
    QgsLayerTree::toGroup(data.project.layerTreeRoot()->children()[0])->addLayer(again);  // after wells
    window.meridian = "60";
    window.zone = "2";
    const std::string said = HostErrorOf([&] { transfer::Button4Click(window, attach); });
    for (const std::string& piece : Strings{"Layer 'дороги again'", "table 'дороги' of", "city.gpkg",
                                    "as Layer 'дороги' (" + data.Id("дороги") + ") does", "nothing was written"})
        EXPECT_NE(said.find(piece), std::string::npos) << said;
    EXPECT_EQ(model.PendingVertices(), 0u);
    ExpectNothingConverted();
}

INSTANTIATE_TEST_SUITE_P(Layers, QgisSameTableTest, ::testing::Values("", "\"fid\" = 20"),
                         [](const auto& info) { return info.index ? "Filtered" : "Whole"; });

// A table one run converted and nobody marked since: a later run (another
// client, or a QGIS started anew that keeps the converted sources) is
// refused before it writes, told what to do; the run that converted it
// goes on with the layer's other features.
TEST_F(QgisTransferTest, ALaterRunIsRefusedATableConvertedAndNotMarked) {
    QStringList kept;
    const qgishost::ConvertedStore store{[&] { return kept; }, [&](const QStringList& sources) { kept = sources; }};
    model.SetConvertedStore(store);
    window.meridian = "60";
    window.zone = "2";
    model.SetClient(":1.5/1");
    for (qint64 fid : {10, 20}) {
        data.Layer("дороги").selectByIds({fid});
        transfer::Button1Click(window, attach);
        transfer::ReleaseHostReferences();
    }
    model.DropChangesOf(":1.5/1");  // the run's link closed
    model.SetClient(":1.5/2");
    data.Layer("дороги").selectByIds({20});
    qgishost::QgisModel restarted(data.project, nullptr);
    restarted.SetConvertedStore(store);
    const Strings expected = {"Layer 'дороги'", "an earlier run converted table 'дороги'", "not marked yet",
                              "mark it as MSK-74 zone 2 (Plugins → MSK-74 → Mark converted layers as MSK-74 zone…), "
                              "or restore it from its backup"};
    const std::string objectId = qgishost::QgisModel::ObjectId(data.Layer("дороги").id(), 20);
    const std::string said[] = {
        HostErrorOf([&] { transfer::Button1Click(window, attach); }),
        HostErrorOf([&] { model.Application()->ActiveDb()->MapObjects()->GetObject(objectId)->Layer()->AxialMeridian(); }),
        HostErrorOf([&] {
            restarted.Application()->ActiveDb()->MapObjects()->GetObject(objectId)->Shapes()->Item(0)->Contour()->Item(0)->GetVertex(0);
        }),
    };
    for (const std::string& text : said)
        for (const auto& piece : expected) EXPECT_NE(text.find(piece), std::string::npos) << text;
    EXPECT_EQ(model.PendingVertices(), 0u);
    ExpectFeatures([](const std::string& layer, GIntBig) { return layer == "дороги"; }, 60.0L, "2");
    EXPECT_NO_THROW(model.Application()->ActiveDb()->MapObjects()->GetObject(
        qgishost::QgisModel::ObjectId(data.Layer("lakes").id(), 0))->Layer()->AxialMeridian())
        << "another table stands as it was";
}

struct Refused {
    const char* why;
    const char* layer;
    GIntBig fid;
    std::function<void(qgisfixture::Project&, tavrel::FaultPlan&)> stage;
    const char* said;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.why; }

class QgisRefusalTest : public QgisTransferTest, public ::testing::WithParamInterface<Refused> {};

// Whatever stops the selected object's transfer leaves it, and everything
// else, as it was, and nothing pending.
TEST_P(QgisRefusalTest, LeavesTheObjectAsItWas) {
    const Refused& c = GetParam();
    tavrel::FaultPlan faults;
    c.stage(data, faults);
    model.SetCallHook([&](std::string_view op, std::uint64_t call) { faults(op, call); });
    data.Layer(c.layer).selectByIds({c.fid});
    const std::string said = HostErrorOf([&] { transfer::Button1Click(window, attach); });
    EXPECT_NE(said.find(c.said), std::string::npos) << c.why << ": " << said;
    EXPECT_EQ(model.PendingVertices(), 0u) << c.why;
    ExpectNothingConverted();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QgisRefusalTest,
    ::testing::Values(
        Refused{"a failure at the second vertex of a line", "дороги", 10,
                [](qgisfixture::Project&, tavrel::FaultPlan& f) { f.FailAt("UpdateVertex", 2, 0x80004005, "сбой"); },
                "сбой"},
        Refused{"a failure at a hole's last vertex", "parcels", 1,
                [](qgisfixture::Project&, tavrel::FaultPlan& f) { f.FailAt("UpdateVertex", 8, 0x80004005, "сбой"); },
                "сбой"},
        Refused{"the commit fails", "wells", 7,
                [](qgisfixture::Project&, tavrel::FaultPlan& f) { f.FailAt("CommitChanges", 1, 0x80004005, "сбой"); },
                "сбой"},
        Refused{"the user's unsaved edit in the layer", "lakes", 0,
                [](qgisfixture::Project& d, tavrel::FaultPlan&) {
                    QgsVectorLayer& lakes = d.Layer("lakes");
                    lakes.startEditing();
                    lakes.changeAttributeValue(1, lakes.fields().indexOf("name"), QStringLiteral("Тургояк"));
                },
                "holds unsaved edits"},
        Refused{"a layer in WGS 84", "gauges", 1, [](qgisfixture::Project&, tavrel::FaultPlan&) {}, "'WGS 84'"}),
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
