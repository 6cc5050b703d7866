// "Mark as MSK-74 zone N" after a run: each converted layer read back with
// GDAL equals the stand-in host's export of the same data and the same run
// (the same files imported, the same command), in the zone's CRS; every
// refusal leaves the files as they were.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <qgsabstractgeometry.h>
#include <qgsgeometry.h>
#include <qgsvectordataprovider.h>

#include "gis/Crs.h"
#include "gis/GisExport.h"
#include "gis/GisImport.h"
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

using FileFeature = gisfixture::FeatureRead;
using FileLayer = gisfixture::LayerByFid;

FileLayer ReadLayer(const std::string& path, const std::string& name) { return gisfixture::ReadLayerByFid(path, name); }

struct LayerFile {
    const char* layer;
    std::string qgisfixture::Files::*file;
};
// The SK-42 layers of meridian 60, in layer-tree order: the runs here take
// that meridian, and the tool refuses a run over layers of another.
const LayerFile kLayers[] = {
    {"дороги", &qgisfixture::Files::city},
    {"parcels", &qgisfixture::Files::city},
    {"wells", &qgisfixture::Files::city},
    {"lakes", &qgisfixture::Files::lakes},
};

class QgisMarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        transfer::ReleaseHostReferences();
        for (const LayerFile& l : kLayers) before[l.layer] = ReadLayer(data.files.*l.file, l.layer);
    }
    void TearDown() override { transfer::ReleaseHostReferences(); }

    std::vector<std::string> Converted() {
        std::vector<std::string> ids;
        for (const QString& id : model.ConvertedLayers()) ids.push_back(id.toStdString());
        return ids;
    }
    // "Перенос выделенных" of each feature in turn, in one run.
    void TransferEach(const char* layer, std::initializer_list<qint64> fids) {
        for (qint64 fid : fids) {
            data.Layer(layer).selectByIds({fid});
            transfer::Button1Click(window, attach);
            transfer::ReleaseHostReferences();
        }
    }
    // "Перенос всех" into QGIS, over the layers of kLayers alone (trails,
    // of meridian 63, and gauges, in WGS 84, taken out of the project).
    void TransferAll(const char* meridian, const char* zone) {
        for (const char* name : {"trails", "gauges"}) {
            data.project.removeMapLayer(data.Layer(name).id());
            data.layers.erase(name);
        }
        window.meridian = meridian;
        window.zone = zone;
        const std::string said = HostErrorOf([&] { transfer::Button4Click(window, attach); });
        EXPECT_EQ(said, "no error");
        transfer::ReleaseHostReferences();
    }
    void ExpectUntouched(const std::string& why) {
        for (const LayerFile& l : kLayers) {
            const FileLayer now = ReadLayer(data.files.*l.file, l.layer);
            const FileLayer& was = before.at(l.layer);
            EXPECT_TRUE(now.srs && was.srs && now.srs->IsSame(was.srs.get())) << why << ": " << l.layer;
            for (const auto& [fid, feature] : was.features) {
                const FileFeature& after = now.features.at(fid);
                EXPECT_EQ(after.rest, feature.rest) << why;
                ASSERT_EQ(after.points.size(), feature.points.size()) << why;
                for (std::size_t i = 0; i < feature.points.size(); ++i)
                    EXPECT_TRUE(testbits::SameBits(after.points[i].x, feature.points[i].x) &&
                                testbits::SameBits(after.points[i].y, feature.points[i].y))
                        << why << ": " << l.layer << " feature " << fid << " vertex " << i;
            }
        }
    }

    qgisfixture::Project data;
    std::map<std::string, FileLayer> before;
    qgishost::QgisModel model{data.project, nullptr};
    FakeWindow window;
    transfer::AttachFunction attach = [this] { return model.Application(); };
};

// The same files into the stand-in host, the same command, its export in
// MSK-74 zone 2; QGIS's layers marked as zone 2 hold the same numbers, the
// layer's own attributes and FIDs, and the zone's CRS.
TEST_F(QgisMarkTest, MarkedLayersEqualTheStandInHostsExport) {
    hostmodel::Host host(gis::ImportGisFiles({data.files.city, data.files.lakes}, {}).data);
    FakeWindow hostWindow;
    hostWindow.meridian = "60";
    hostWindow.zone = "2";
    transfer::Button4Click(hostWindow, [&] { return host.Application(); });
    transfer::ReleaseHostReferences();
    const std::string exported = data.dir.path().toStdString() + "/export.gpkg";
    gis::ExportGisFiles(host.Data(), exported, {"msk74-2", ""});

    TransferAll("60", "2");
    std::vector<std::string> ids;
    for (const LayerFile& l : kLayers) ids.push_back(data.Id(l.layer));
    ASSERT_EQ(Converted(), ids);
    for (const std::string& id : ids) model.MarkLayer(QString::fromStdString(id), 2);
    EXPECT_TRUE(Converted().empty());

    const OGRSpatialReference zone2 = gis::Msk74Zone(2);
    double worst = 0;
    std::size_t vertices = 0, exact = 0;
    for (const LayerFile& l : kLayers) {
        const FileLayer marked = ReadLayer(data.files.*l.file, l.layer);
        const FileLayer expected = ReadLayer(exported, l.layer);
        ASSERT_TRUE(marked.srs) << l.layer;
        EXPECT_TRUE(marked.srs->IsSame(&zone2)) << l.layer << " reads as " << gis::Describe(*marked.srs);
        EXPECT_EQ(std::string(data.Layer(l.layer).crs().description().toStdString()), "MSK-74 zone 2") << l.layer;
        ASSERT_EQ(marked.features.size(), before.at(l.layer).features.size()) << l.layer;
        // QGIS itself reads the layer anew: the marked numbers, not what it had cached.
        for (const auto& [fid, feature] : marked.features) {
            const QgsGeometry shown = data.Layer(l.layer).getFeature(fid).geometry();
            std::size_t i = 0;
            for (auto v = shown.vertices_begin(); v != shown.vertices_end(); ++v, ++i) {
                ASSERT_LT(i, feature.points.size()) << l.layer << " feature " << fid;
                EXPECT_TRUE(testbits::SameBits((*v).x(), feature.points[i].x) &&
                            testbits::SameBits((*v).y(), feature.points[i].y))
                    << l.layer << " feature " << fid << " vertex " << i << " as QGIS shows it";
            }
            EXPECT_EQ(i, feature.points.size()) << l.layer << " feature " << fid;
        }
        for (const auto& [fid, was] : before.at(l.layer).features) {
            const std::string where = std::string(l.layer) + " feature " + std::to_string(fid);
            const FileFeature& now = marked.features.at(fid);
            const FileFeature& theirs = expected.features.at(fid);
            EXPECT_EQ(now.rest, was.rest) << where;
            EXPECT_EQ(OGR_GT_Flatten(now.type) == OGR_GT_Flatten(theirs.type) ||
                          OGR_GT_Flatten(now.type) == OGR_GT_GetCollection(OGR_GT_Flatten(theirs.type)),
                      true)
                << where;
            ASSERT_EQ(now.points.size(), theirs.points.size()) << where;
            for (std::size_t i = 0; i < now.points.size(); ++i) {
                const auto& a = now.points[i];
                const auto& b = theirs.points[i];
                worst = std::max({worst, std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z)});
                ++vertices;
                exact += testbits::SameBits(a.x, b.x) && testbits::SameBits(a.y, b.y) && testbits::SameBits(a.z, b.z);
            }
        }
    }
    std::printf("marked vs export: %zu vertices, %zu bit for bit, worst difference %.3g m\n", vertices, exact, worst);
    EXPECT_EQ(exact, vertices);
}

// One feature converted in this session, the others in another: those are
// marked from the file's numbers (the import's form, one subtraction each).
TEST_F(QgisMarkTest, FeaturesTheRunDidNotWriteAreMarkedFromTheFile) {
    window.meridian = "60";
    window.zone = "2";
    {
        qgishost::QgisModel other(data.project, nullptr);
        attach = [&other] { return other.Application(); };
        TransferEach("дороги", {20, 35});
    }
    attach = [this] { return model.Application(); };
    TransferEach("дороги", {10});
    before["дороги"] = ReadLayer(data.files.city, "дороги");
    model.MarkLayer(data.Layer("дороги").id(), 2);
    const FileLayer marked = ReadLayer(data.files.city, "дороги");
    double worst = 0;
    for (const auto& [fid, was] : before.at("дороги").features) {
        if (fid == 10) continue;
        const FileFeature& now = marked.features.at(fid);
        ASSERT_EQ(now.points.size(), was.points.size());
        for (std::size_t i = 0; i < was.points.size(); ++i) {
            // Plain coordinates: easting = stored Y, northing = stored X.
            worst = std::max({worst, std::fabs(now.points[i].x - (was.points[i].x - 20'500'000.0)),
                              std::fabs(now.points[i].y - (was.points[i].y - gis::kNorthingBase))});
        }
    }
    std::printf("vertices through the file: worst difference %.3g m\n", worst);
    EXPECT_LT(worst, 1e-9);
}

// Every vertex of the geometry through fn(easting, northing).
void EachPoint(OGRGeometry& g, const std::function<void(double&, double&)>& fn) {
    if (auto* curve = dynamic_cast<OGRSimpleCurve*>(&g)) {
        for (int i = 0; i < curve->getNumPoints(); ++i) {
            double x = curve->getX(i), y = curve->getY(i);
            fn(x, y);
            curve->setPoint(i, x, y, curve->getZ(i));
        }
    } else if (auto* polygon = dynamic_cast<OGRCurvePolygon*>(&g)) {
        for (auto* ring : *polygon) EachPoint(*ring, fn);
    } else if (auto* collection = dynamic_cast<OGRGeometryCollection*>(&g)) {
        for (auto* member : *collection) EachPoint(*member, fn);
    } else if (auto* point = dynamic_cast<OGRPoint*>(&g)) {
        double x = point->getX(), y = point->getY();
        fn(x, y);
        point->setX(x), point->setY(y);
    }
}

// The feature of a zone-20 layer converted (meridian 60, zone 2) once more
// in its file, behind the host's back, as a second layer on the table would
// have done before runs converted a table once.
void ConvertInFile(const std::string& path, const char* layer, GIntBig fid) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    OGRLayer* table = ds->GetLayerByName(layer);
    std::unique_ptr<OGRFeature> feature(table->GetFeature(fid));
    EachPoint(*feature->GetGeometryRef(), [](double& x, double& y) {
        const auto moved = gisfixture::Msk74InSourceFormOf({x, y, 0}, 20'500'000.0);
        x = moved.x, y = moved.y;
    });
    if (table->SetFeature(feature.get()) != OGRERR_NONE) throw std::runtime_error("cannot write the feature");
}

struct Refused {
    const char* why;
    const char* layer;
    int zone;
    std::function<void(qgisfixture::Project&, qgishost::QgisModel&)> stage;  // after the run
    const char* said;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.why; }

class QgisMarkRefusalTest : public QgisMarkTest, public ::testing::WithParamInterface<Refused> {};

// After a run into one layer (дороги, every feature, zone 2), a refused mark
// writes nothing and keeps the layer listed as converted.
TEST_P(QgisMarkRefusalTest, WritesNothing) {
    const Refused& c = GetParam();
    window.zone = "2";
    TransferEach("дороги", {10, 20, 35});
    c.stage(data, model);
    before["дороги"] = ReadLayer(data.files.city, "дороги");
    const std::string said = HostErrorOf([&] { model.MarkLayer(data.Layer(c.layer).id(), c.zone); });
    EXPECT_NE(said.find(c.said), std::string::npos) << c.why << ": " << said;
    EXPECT_EQ(Converted(), std::vector<std::string>{data.Id("дороги")}) << c.why;
    ExpectUntouched(c.why);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QgisMarkRefusalTest,
    ::testing::Values(
        Refused{"an unknown zone", "дороги", 4, [](qgisfixture::Project&, qgishost::QgisModel&) {}, "not 4"},
        Refused{"a zone other than the one written (the run's zone 2)", "дороги", 1,
                [](qgisfixture::Project&, qgishost::QgisModel&) {}, "MSK-74 zone 2's, so it is not marked as zone 1"},
        Refused{"a layer nobody converted", "wells", 2, [](qgisfixture::Project&, qgishost::QgisModel&) {},
                "was not converted"},
        Refused{"a layer in WGS 84", "gauges", 2, [](qgisfixture::Project&, qgishost::QgisModel&) {},
                "is not in SK-42"},
        Refused{"the user's unsaved edit in the layer", "дороги", 2,
                [](qgisfixture::Project& d, qgishost::QgisModel&) {
                    QgsVectorLayer& roads = d.Layer("дороги");
                    roads.startEditing();
                    roads.changeAttributeValue(20, roads.fields().indexOf("note"), QStringLiteral("Новая"));
                },
                "holds unsaved edits"},
        Refused{"a client's write not committed", "дороги", 2,
                [](qgisfixture::Project& d, qgishost::QgisModel& m) {
                    m.Application()
                        ->ActiveDb()
                        ->MapObjects()
                        ->GetObject(d.Id("дороги") + ".20")
                        ->Shapes()
                        ->Item(0)
                        ->Contour()
                        ->Item(0)
                        ->UpdateVertex(0, 1, 2, 0);
                },
                "not committed yet"},
        Refused{"a feature of the table converted twice (an old run through another layer)", "дороги", 2,
                [](qgisfixture::Project& d, qgishost::QgisModel&) { ConvertInFile(d.files.city, "дороги", 20); },
                "vertex 0 of feature 20 in table 'дороги', as MSK-74 zone 2, would lie"},
        Refused{"the GeoPackage fails inside the transaction", "дороги", 2,
                [](qgisfixture::Project& d, qgishost::QgisModel&) {
                    GDALDatasetUniquePtr ds(GDALDataset::Open(d.files.city.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
                    ds->ExecuteSQL(
                        "CREATE TRIGGER refuse BEFORE UPDATE ON gpkg_contents "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                        nullptr, nullptr);
                },
                "refused by the test"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A table some of whose features no run converted is not marked: their
// SK-42 numbers would pass for MSK-74.
TEST_F(QgisMarkTest, APartlyConvertedTableIsNotMarked) {
    window.zone = "2";
    TransferEach("дороги", {10});
    before["дороги"] = ReadLayer(data.files.city, "дороги");
    const std::string said = HostErrorOf([&] { model.MarkLayer(data.Layer("дороги").id(), 2); });
    EXPECT_NE(said.find("vertex 0 of feature 20 in table 'дороги', as MSK-74 zone 2, would lie"), std::string::npos) << said;
    EXPECT_NE(said.find("no run converted"), std::string::npos) << said;
    ExpectUntouched("a table partly converted");
}

// Layers on one table (another name, a filter) are one converted table:
// listed once, by the layer the run went through; marked, every one of them
// shows the zone's CRS.
TEST_F(QgisMarkTest, LayersOnOneTableAreListedOnceAndMarkedTogether) {
    QgsVectorLayer* subset = qgisfixture::OgrLayer(data.files.city, "дороги");
    subset->setName(QStringLiteral("дороги 20"));
    subset->setSubsetString(QStringLiteral("\"fid\" = 20"));
    data.project.addMapLayer(subset);  // at the top of the tree
    window.zone = "2";
    TransferEach("дороги", {10, 20, 35});
    EXPECT_EQ(Converted(), std::vector<std::string>{data.Id("дороги")});
    model.MarkLayer(data.Layer("дороги").id(), 2);
    EXPECT_TRUE(Converted().empty());
    EXPECT_EQ(subset->crs().description().toStdString(), "MSK-74 zone 2");
}

// The disk filling up during the marking: the refusal says so (not what
// SQLite stumbles on next), and the layer is as it was. On a small tmpfs
// of the test's own, where one can be mounted.
TEST(QgisMarkDiskTest, AFullDiskIsSaidAsSuch) {
    const QTemporaryDir where;
    const std::string mountPoint = where.path().toStdString();
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "no tmpfs to fill here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    qgisfixture::Project data(QString::fromStdString(mountPoint));
    qgishost::QgisModel model(data.project, nullptr);
    FakeWindow window;
    window.meridian = "60";
    window.zone = "2";
    for (qint64 fid : {10, 20, 35}) {
        data.Layer("дороги").selectByIds({fid});
        transfer::Button1Click(window, [&] { return model.Application(); });
        transfer::ReleaseHostReferences();
    }
    const FileLayer converted = ReadLayer(data.files.city, "дороги");
    // QGIS's handles on the file closed and opened anew: the run's write-ahead
    // log goes, and the marking has to find room of its own.
    for (const char* name : {"дороги", "parcels", "wells"}) data.Layer(name).dataProvider()->reloadData();
    const std::string filler = mountPoint + "/filler";
    {
        std::FILE* file = std::fopen(filler.c_str(), "wb");
        ASSERT_TRUE(file);
        static const char block[4096] = {};
        while (std::fwrite(block, 1, sizeof block, file) == sizeof block && std::fflush(file) == 0) {
        }
        std::fclose(file);
    }
    const std::string said = HostErrorOf([&] { model.MarkLayer(data.Layer("дороги").id(), 2); });
    std::remove(filler.c_str());
    EXPECT_NE(said.find("the disk is full"), std::string::npos) << said;
    EXPECT_EQ(said.find("no such table"), std::string::npos) << said;
    const FileLayer now = ReadLayer(data.files.city, "дороги");
    ASSERT_TRUE(now.srs && converted.srs);
    EXPECT_TRUE(now.srs->IsSame(converted.srs.get())) << "still the SK-42 CRS";
    for (const auto& [fid, feature] : converted.features) {
        ASSERT_EQ(now.features.at(fid).points.size(), feature.points.size());
        for (std::size_t i = 0; i < feature.points.size(); ++i)
            EXPECT_TRUE(testbits::SameBits(now.features.at(fid).points[i].x, feature.points[i].x)) << fid << " " << i;
    }
    EXPECT_EQ(model.ConvertedLayers().size(), 1u) << "still to be marked";
}

// QGIS closed between the run and the marking: the next session's model
// lists the converted layers from the store and marks them from their
// files' numbers (one subtraction each), in the zone their eastings are of;
// once marked, the store forgets them.
TEST_F(QgisMarkTest, AQgisRestartedAfterARunStillMarks) {
    QStringList kept;
    const qgishost::ConvertedStore store{[&] { return kept; }, [&](const QStringList& sources) { kept = sources; }};
    model.SetConvertedStore(store);
    TransferAll("60", "2");
    std::vector<std::string> ids;
    for (const LayerFile& l : kLayers) ids.push_back(data.Id(l.layer));
    EXPECT_EQ(kept.size(), static_cast<int>(ids.size()));
    std::map<std::string, FileLayer> run;
    for (const LayerFile& l : kLayers) run[l.layer] = ReadLayer(data.files.*l.file, l.layer);

    qgishost::QgisModel next(data.project, nullptr);
    next.SetConvertedStore(store);
    std::vector<std::string> listed;
    for (const QString& id : next.ConvertedLayers()) listed.push_back(id.toStdString());
    EXPECT_EQ(listed, ids);
    const QString roads = data.Layer("дороги").id();
    EXPECT_EQ(next.ConvertedZone(roads), 2);
    const std::string said = HostErrorOf([&] { next.MarkLayer(roads, 3); });
    EXPECT_NE(said.find("MSK-74 zone 2's, so it is not marked as zone 3"), std::string::npos) << said;
    for (const std::string& id : ids) next.MarkLayer(QString::fromStdString(id), 2);
    EXPECT_TRUE(kept.isEmpty());
    EXPECT_TRUE(next.ConvertedLayers().empty());

    const double falseEasting[] = {20'500'000, 20'500'000, 20'500'000, 500'000};
    for (std::size_t n = 0; n < std::size(kLayers); ++n) {
        const LayerFile& l = kLayers[n];
        const FileLayer marked = ReadLayer(data.files.*l.file, l.layer);
        for (const auto& [fid, was] : run.at(l.layer).features) {
            const FileFeature& now = marked.features.at(fid);
            ASSERT_EQ(now.points.size(), was.points.size()) << l.layer;
            for (std::size_t i = 0; i < was.points.size(); ++i)
                EXPECT_TRUE(testbits::SameBits(now.points[i].x, was.points[i].x - falseEasting[n]) &&
                            testbits::SameBits(now.points[i].y, was.points[i].y - gis::kNorthingBase))
                    << l.layer << " feature " << fid << " vertex " << i;
        }
    }
}

// A source the store keeps as converted that holds SK-42 numbers (put
// back from a copy, say) fits no MSK-74 zone: not marked.
TEST_F(QgisMarkTest, AKeptSourceHoldingSk42IsNotMarked) {
    QgsVectorLayer& roads = data.Layer("дороги");
    QStringList kept{roads.providerType() + QLatin1Char('|') + roads.source()};
    model.SetConvertedStore({[&] { return kept; }, [&](const QStringList& sources) { kept = sources; }});
    EXPECT_EQ(Converted(), std::vector<std::string>{data.Id("дороги")});
    EXPECT_EQ(model.ConvertedZone(roads.id()), 0);
    const std::string said = HostErrorOf([&] { model.MarkLayer(roads.id(), 2); });
    EXPECT_NE(said.find("not all of one MSK-74 zone"), std::string::npos) << said;
    EXPECT_EQ(kept.size(), 1);
    ExpectUntouched("an SK-42 source kept as converted");
}

// Marked once, the layer is in the zone's CRS: marking it again is refused.
TEST_F(QgisMarkTest, AMarkedLayerIsNotMarkedTwice) {
    window.zone = "3";
    TransferEach("lakes", {0, 1});
    model.MarkLayer(data.Layer("lakes").id(), 3);
    const FileLayer marked = ReadLayer(data.files.lakes, "lakes");
    const OGRSpatialReference zone3 = gis::Msk74Zone(3);
    ASSERT_TRUE(marked.srs);
    EXPECT_TRUE(marked.srs->IsSame(&zone3)) << gis::Describe(*marked.srs);
    EXPECT_TRUE(Converted().empty());
    // The shapefile's header bounds are the marked features' own, not grown from the SK-42 ones.
    OGREnvelope features, header;
    for (const auto& [fid, feature] : marked.features)
        for (const auto& p : feature.points) features.Merge(p.x, p.y);
    GDALDatasetUniquePtr ds(GDALDataset::Open(data.files.lakes.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_EQ(ds->GetLayer(0)->GetExtent(&header, FALSE), OGRERR_NONE);
    EXPECT_TRUE(header.MinX == features.MinX && header.MaxX == features.MaxX && header.MinY == features.MinY &&
                header.MaxY == features.MaxY)
        << header.MinX << " " << header.MinY << " " << header.MaxX << " " << header.MaxY;
    const std::string said = HostErrorOf([&] { model.MarkLayer(data.Layer("lakes").id(), 3); });
    EXPECT_NE(said.find("is not in SK-42"), std::string::npos) << said;
}

}  // namespace
