// The Processing algorithm msk74:fromsk42 run through QGIS's registry, in
// process: its output against msk74-convert's of the same sources, bit for
// bit; its refusals; and the Toolbox's in-place mode on a selection, undone.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <qgsapplication.h>
#include <qgsfeaturerequest.h>
#include <qgsgeometry.h>
#include <qgsprocessingalgorithm.h>
#include <qgsprocessingcontext.h>
#include <qgsprocessingfeedback.h>
#include <qgsprocessingmodelalgorithm.h>
#include <qgsprocessingparameters.h>
#include <qgsprocessingregistry.h>
#include <qgsvectorlayer.h>
#include <qgsvectorlayereditbuffer.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "convert/Convert.h"
#include "gis/Crs.h"
#include "qgishost/model/QgisModel.h"
#include "qgishost/processing/FromSk42.h"
#include "qgishost/processing/Provider.h"
#include "testing/Bits.h"
#include "testing/GisFixture.h"
#include "testing/qgis/PostgisFixture.h"
#include "testing/qgis/QgisFixture.h"

namespace {

using gisfixture::Point;
using testbits::SameBits;

bool Same(const Point& a, const Point& b) { return SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z); }

// The algorithm as QGIS finds it once the plugin has registered its provider.
const QgsProcessingAlgorithm& Algorithm() {
    static const bool registered = QgsApplication::processingRegistry()->addProvider(new qgishost::Msk74Provider());
    const QgsProcessingAlgorithm* found = QgsApplication::processingRegistry()->algorithmById("msk74:fromsk42");
    if (!registered || !found) throw std::runtime_error("msk74:fromsk42 is not registered");
    return *found;
}

// What the run told the user.
class Said : public QgsProcessingFeedback {
public:
    QString errors;
    void reportError(const QString& error, bool fatal) override {
        errors += error + '\n';
        QgsProcessingFeedback::reportError(error, fatal);
    }
};

struct Outcome {
    bool ok = false;
    QString errors;
};

// cancelAt: the progress (percent) from which the run is cancelled; 0
// before it starts, negative never.
Outcome RunAlgorithm(QgsProject& project, const QVariantMap& parameters, double cancelAt = -1,
                     QgsFeatureRequest::InvalidGeometryCheck invalid = QgsFeatureRequest::GeometryNoCheck,
                     const QgsProcessingAlgorithm& prototype = Algorithm()) {
    QgsProcessingContext context;
    context.setProject(&project);
    context.setInvalidGeometryCheck(invalid);
    Said feedback;
    if (cancelAt == 0) feedback.cancel();
    if (cancelAt > 0)
        QObject::connect(&feedback, &QgsFeedback::progressChanged, [&](double done) {
            if (done >= cancelAt) feedback.cancel();
        });
    bool ok = false;
    const std::unique_ptr<QgsProcessingAlgorithm> algorithm(prototype.create());
    algorithm->run(parameters, context, &feedback, &ok);
    return {ok, feedback.errors};
}

// The features of a file's layer (its only one when name is empty), in FID order.
std::vector<gisfixture::FeatureRead> Features(const std::string& path, std::string name = {}) {
    if (name.empty()) {
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        gisfixture::Check(ds && ds->GetLayerCount() == 1, "one layer in " + path);
        name = ds->GetLayer(0)->GetName();
    }
    std::vector<gisfixture::FeatureRead> out;
    for (auto& [fid, f] : gisfixture::ReadLayerByFid(path, name).features) out.push_back(f);
    return out;
}

std::unique_ptr<OGRSpatialReference> CrsOf(const std::string& path) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    gisfixture::Check(bool(ds), "open " + path);
    const OGRSpatialReference* srs = ds->GetLayer(0)->GetSpatialRef();
    return std::unique_ptr<OGRSpatialReference>(srs ? srs->Clone() : nullptr);
}

// A multi type's member type; any other type as it is.
OGRwkbGeometryType Single(OGRwkbGeometryType type) {
    const std::map<OGRwkbGeometryType, OGRwkbGeometryType> member{
        {wkbMultiPoint, wkbPoint}, {wkbMultiLineString, wkbLineString}, {wkbMultiPolygon, wkbPolygon}};
    const auto found = member.find(wkbFlatten(type));
    return found == member.end() ? type : OGR_GT_SetModifier(found->second, wkbHasZ(type), wkbHasM(type));
}

// A source layer and how the tool reads it.
struct Source {
    std::string path, layer;  // a file (or PG: string) and its layer
    double falseEasting;
    long double meridian;
    int zone;  // from 1
};

// msk74-convert's output of the source's layer, in a file in dir.
std::vector<gisfixture::FeatureRead> Converted(const Source& s, const QString& dir) {
    convert::Options options;
    options.zone = std::to_string(s.zone);
    options.sources = {s.path};
    options.output = (dir + "/convert.gpkg").toStdString();
    options.jobs = 1;
    convert::Convert(options);
    auto features = Features(options.output, s.layer);
    std::filesystem::remove(options.output);
    return features;
}

// The algorithm's output of layer, in a file in dir, beside msk74-convert's
// and the tool's series on the source's vertices: every vertex bit for bit,
// Z and types kept.
void ExpectAsConverted(QgsProject& project, QgsVectorLayer& layer, const Source& s, const QString& dir,
                       const QVariantMap& extra = {}, const QgsProcessingAlgorithm& prototype = Algorithm()) {
    const std::string target = (dir + '/' + layer.name() + QString::number(s.zone) + ".gpkg").toStdString();
    QVariantMap parameters{{"INPUT", layer.id()}, {"ZONE", s.zone - 1}, {"OUTPUT", QString::fromStdString(target)}};
    parameters.insert(extra);
    const Outcome run = RunAlgorithm(project, parameters, -1, QgsFeatureRequest::GeometryNoCheck, prototype);
    ASSERT_TRUE(run.ok) << run.errors.toStdString();
    const auto made = Features(target);
    const auto converted = Converted(s, dir);
    const auto source = Features(s.path, s.layer);
    ASSERT_EQ(made.size(), source.size());
    ASSERT_EQ(converted.size(), source.size());
    const OGRSpatialReference zone = gis::Msk74Zone(s.zone);
    EXPECT_TRUE(CrsOf(target)->IsSame(&zone));
    for (std::size_t f = 0; f < source.size(); ++f) {
        const std::string where = s.layer + " feature " + std::to_string(f);
        // QGIS's writer makes a single geometry in a multi layer multi, and
        // stores no geometry as an empty one.
        if (source[f].type != wkbNone) {
            EXPECT_EQ(Single(made[f].type), Single(source[f].type)) << where;
        }
        ASSERT_EQ(made[f].points.size(), source[f].points.size()) << where;
        ASSERT_EQ(converted[f].points.size(), source[f].points.size()) << where;
        for (std::size_t i = 0; i < source[f].points.size(); ++i) {
            const Point tool =
                gisfixture::Msk74Of(source[f].points[i], s.falseEasting, s.meridian, std::to_string(s.zone));
            EXPECT_TRUE(Same(made[f].points[i], converted[f].points[i])) << where << " vertex " << i;
            EXPECT_TRUE(Same(made[f].points[i], tool)) << where << " vertex " << i;
        }
    }
}

class QgisProcessingTest : public ::testing::Test {
public:
    qgisfixture::Project data;
    QTemporaryDir out;

    std::string Out(const char* name) const { return (out.path() + '/' + name).toStdString(); }
};

TEST_F(QgisProcessingTest, EveryVertexIsMsk74ConvertsBitForBit) {
    const std::string& city = data.files.city;
    const Source sources[] = {
        {city, "дороги", 20'500'000, 60, 2},  // Z, a null geometry, west of the meridian
        {city, "parcels", 20'500'000, 60, 2},  // holes, multi and single polygons
        {city, "wells", 20'500'000, 60, 1},
        {data.files.lakes, "lakes", 500'000, 60, 2},  // a shapefile
        {data.files.zone11, "trails", 11'500'000, 63, 3},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.layer);
        ExpectAsConverted(data.project, data.Layer(s.layer), s, out.path());
    }
    // A meridian given is the CRS's own.
    ExpectAsConverted(data.project, data.Layer("wells"), {city, "wells", 20'500'000, 60, 2}, out.path(),
                      {{"MERIDIAN", 60.0}});
}

TEST_F(QgisProcessingTest, AttributesAndNullGeometriesAreKept) {
    const std::string target = Out("roads.gpkg");
    ASSERT_TRUE(RunAlgorithm(data.project, {{"INPUT", data.Layer("дороги").id()}, {"ZONE", 1}, {"OUTPUT", QString::fromStdString(target)}}).ok);
    const auto made = Features(target);
    const auto source = Features(data.files.city, "дороги");
    ASSERT_EQ(made.size(), 3u);
    for (std::size_t f = 0; f < made.size(); ++f) {
        const auto field = [](const std::string& rest, const char* name) {
            const auto at = rest.find(std::string("| ") + name + ":");
            return at == std::string::npos ? std::string("missing") : rest.substr(at, rest.find(" |", at + 2) - at);
        };
        for (const char* name : {"имя", "полосы", "длина", "код", "note"})
            EXPECT_EQ(field(made[f].rest, name), field(source[f].rest, name)) << f << " " << name;
    }
    // QGIS's file writer stores a null geometry as an empty one.
    EXPECT_TRUE(made[2].points.empty());
}

// As a step of a model made in the graphical modeler: found by its id,
// its output the model's.
TEST_F(QgisProcessingTest, RunsAsAStepOfAModel) {
    Algorithm();
    QgsProcessingModelAlgorithm model("to msk74", "tests");
    model.addModelParameter(new QgsProcessingParameterVectorLayer("layer"), QgsProcessingModelParameter("layer"));
    QgsProcessingModelChildAlgorithm step("msk74:fromsk42");
    step.setChildId("convert");
    step.addParameterSources("INPUT", {QgsProcessingModelChildParameterSource::fromModelParameter("layer")});
    step.addParameterSources("ZONE", {QgsProcessingModelChildParameterSource::fromStaticValue(1)});
    QgsProcessingModelOutput output("converted");
    output.setChildId("convert");
    output.setChildOutputName("OUTPUT");
    step.setModelOutputs({{"converted", output}});
    model.addChildAlgorithm(step);

    const std::string target = Out("model.gpkg");
    QgsProcessingContext context;
    context.setProject(&data.project);
    Said feedback;
    bool ok = false;
    model.run({{"layer", data.Layer("wells").id()}, {"convert:converted", QString::fromStdString(target)}}, context,
              &feedback, &ok);
    ASSERT_TRUE(ok) << feedback.errors.toStdString();
    const auto made = Features(target);
    const auto source = Features(data.files.city, "wells");
    ASSERT_EQ(made.size(), source.size());
    for (std::size_t f = 0; f < made.size(); ++f)
        EXPECT_TRUE(Same(made[f].points.at(0), gisfixture::Msk74Of(source[f].points.at(0), 20'500'000)));
}

// Whatever the user's setting for invalid geometries says: none may be
// missing from the output.
TEST_F(QgisProcessingTest, InvalidGeometriesAreConvertedAsAnyOther) {
    const std::string bowtie = Out("bowtie.gpkg");
    gisfixture::Make(bowtie, "GPKG", gisfixture::kZone20,
                     {{"bowtie", wkbPolygon, {}, {{1,
                       "POLYGON ((20510000 6100000, 20510100 6100100, 20510100 6100000, 20510000 6100100, "
                       "20510000 6100000))", {}}}}});
    auto* layer = qgisfixture::OgrLayer(bowtie, "bowtie");
    data.project.addMapLayer(layer);
    for (const auto check : {QgsFeatureRequest::GeometrySkipInvalid, QgsFeatureRequest::GeometryAbortOnInvalid}) {
        const std::string target = Out(("out" + std::to_string(int(check)) + ".gpkg").c_str());
        const Outcome run = RunAlgorithm(
            data.project, {{"INPUT", layer->id()}, {"ZONE", 1}, {"OUTPUT", QString::fromStdString(target)}}, -1, check);
        ASSERT_TRUE(run.ok) << run.errors.toStdString();
        const auto made = Features(target);
        const auto source = Features(bowtie);
        ASSERT_EQ(made.size(), 1u);
        ASSERT_EQ(made[0].points.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_TRUE(Same(made[0].points[i], gisfixture::Msk74Of(source[0].points[i], 20'500'000))) << i;
    }
}

// A source whose second feature the conversion refuses.
std::string BadSource(const std::string& path, OGRwkbGeometryType type, const char* good, const char* bad) {
    gisfixture::Make(path, "GPKG", gisfixture::kZone20, {{"bad", type, {{"name", OFTString}}, {{1, good, {"a"}}, {2, bad, {"b"}}}}});
    return path;
}

TEST_F(QgisProcessingTest, RefusalsNameTheFeatureAndWriteNothing) {
    struct Case {
        const char* what;
        std::function<QString(QgisProcessingTest&)> input;
        QVariantMap extra;
        std::vector<std::string> said;
        double cancelAt = -1;  // as RunAlgorithm takes it
    };
    const auto bad = [](OGRwkbGeometryType type, const char* good, const char* wkt) {
        return [=](QgisProcessingTest& t) {
            // A file of its own: QGIS keeps the files of its layers open.
            static int made = 0;
            const std::string path = t.Out(("bad" + std::to_string(++made) + ".gpkg").c_str());
            auto* layer = qgisfixture::OgrLayer(BadSource(path, type, good, wkt), "bad");
            t.data.project.addMapLayer(layer);
            return layer->id();
        };
    };
    const auto layer = [](const char* name) { return [=](QgisProcessingTest& t) { return t.data.Layer(name).id(); }; };
    const Case cases[] = {
        {"a layer in WGS 84", layer("gauges"), {}, {"Layer 'gauges'", "WGS 84", "SK-42 Gauss–Krüger"}},
        {"a meridian that is not the layer CRS's", layer("wells"), {{"MERIDIAN", 61.0}},
         {"Layer 'wells'", "has the axial meridian 60, not MERIDIAN 61"}},
        {"a vertex outside the domain", bad(wkbPoint, "POINT (20510000 6100000)", "POINT (20990000 6100000)"), {},
         {"Layer 'bad', feature 2: vertex 0", "lies 490.0 km (7.", "likely a wrong CRS or axial meridian",
          "(nothing was written)"}},
        {"numbers without their zone number", bad(wkbPoint, "POINT (20510000 6100000)", "POINT (510000 6100000)"), {},
         {"Layer 'bad', feature 2", "lack the zone number 20"}},
        {"a curve", bad(wkbCurvePolygon, "POLYGON ((20510000 6100000, 20510100 6100000, 20510000 6100100, 20510000 6100000))",
                        "CURVEPOLYGON (CIRCULARSTRING (20510000 6100000, 20510100 6100100, 20510000 6100000))"),
         {}, {"Layer 'bad', feature 2: a Curve Polygon"}},
        {"M values", bad(wkbPointM, "POINT M (20510000 6100000 1)", "POINT M (20510000 6100000 2)"), {},
         {"Layer 'bad', feature 1: a Measured Point with M values"}},
        {"an empty geometry", bad(wkbLineString, "LINESTRING (20510000 6100000, 20510001 6100001)", "LINESTRING EMPTY"),
         {}, {"Layer 'bad', feature 2: an empty Line String"}},
        {"a collection", bad(wkbUnknown, "POINT (20510000 6100000)", "GEOMETRYCOLLECTION (POINT (20510000 6100000))"),
         {}, {"Layer 'bad', feature 2: a Geometry Collection"}},
        {"a run cancelled", layer("wells"), {}, {"Cancelled; nothing was written"}, 0},
        // Past the check (the first half of the bar), into the writing.
        {"a run cancelled while writing", layer("wells"), {}, {"Cancelled while writing; nothing was written"}, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = Out("refused.gpkg");
        QVariantMap parameters{{"INPUT", c.input(*this)}, {"ZONE", 1}, {"OUTPUT", QString::fromStdString(target)}};
        parameters.insert(c.extra);
        const Outcome run = RunAlgorithm(data.project, parameters, c.cancelAt);
        EXPECT_FALSE(run.ok);
        for (const auto& part : c.said) EXPECT_NE(run.errors.toStdString().find(part), std::string::npos) << run.errors.toStdString();
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target)));
    }
}

// A layer "many" of lines of 1,000 vertices, more than the algorithm moves
// in a batch; in each line of bad (a fid), vertex 500 lies outside the domain.
std::string ManyLines(const std::string& path, int lines, const std::set<int>& bad) {
    std::vector<std::string> wkts;
    for (int l = 1; l <= lines; ++l) {
        std::string wkt = "LINESTRING (";
        for (int v = 0; v < 1000; ++v) {
            const double easting = bad.count(l) && v == 500 ? 20990000.0 : 20450000.0 + l * 97.125 + v * 0.5;
            wkt += (v ? ", " : "") + gis::Number(easting) + ' ' + gis::Number(6050000.0 + v * 3.0625 + l * 0.25);
        }
        wkts.push_back(wkt + ')');
    }
    gisfixture::NewLayer layer{"many", wkbLineString, {{"name", OFTString}}, {}};
    for (int l = 1; l <= lines; ++l) layer.features.push_back({l, wkts[l - 1].c_str(), {"line"}});
    gisfixture::Make(path, "GPKG", gisfixture::kZone20, {layer});
    return path;
}

// Held until written, or read and moved again past a budget of none; moved
// in batches side by side either way: the output in the source's order, bit
// for bit, and of two refusals the first feature's said.
TEST_F(QgisProcessingTest, ALargeLayerHeldOrReadAgainIsConvertedInOrder) {
    const qgishost::FromSk42 readAgain({}, 0);
    const std::string good = ManyLines(Out("many.gpkg"), 100, {});
    const std::string bad = ManyLines(Out("bad.gpkg"), 100, {20, 50});
    auto* goodLayer = qgisfixture::OgrLayer(good, "many");
    auto* badLayer = qgisfixture::OgrLayer(bad, "many");
    data.project.addMapLayers({goodLayer, badLayer});
    for (const QgsProcessingAlgorithm* prototype : {&Algorithm(), static_cast<const QgsProcessingAlgorithm*>(&readAgain)}) {
        SCOPED_TRACE(prototype == &readAgain ? "read again" : "held");
        ExpectAsConverted(data.project, *goodLayer, {good, "many", 20'500'000, 60, 2}, out.path(), {}, *prototype);
        const std::string target = Out("refused.gpkg");
        const Outcome run = RunAlgorithm(data.project, {{"INPUT", badLayer->id()}, {"ZONE", 1}, {"OUTPUT", QString::fromStdString(target)}},
                                         -1, QgsFeatureRequest::GeometryNoCheck, *prototype);
        EXPECT_FALSE(run.ok);
        EXPECT_NE(run.errors.indexOf("Layer 'many', feature 20: vertex 500 at easting 20990000"), -1) << run.errors.toStdString();
        EXPECT_EQ(run.errors.indexOf("feature 50"), -1) << run.errors.toStdString();
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target)));
    }
}

// The numbers of every vertex QGIS serves for a feature, edits included.
std::vector<Point> Vertices(QgsVectorLayer& layer, QgsFeatureId fid) {
    std::vector<Point> points;
    const QgsGeometry g = layer.getFeature(fid).geometry();
    for (auto it = g.vertices_begin(); it != g.vertices_end(); ++it) points.push_back({(*it).x(), (*it).y(), (*it).z()});
    return points;
}

// What the Toolbox's in-place executor does with a feature-based algorithm
// on a layer's selection (processing/gui/AlgorithmExecutor.py,
// execute_in_place_run): an instance made for in-place, prepared on the
// selection, each feature's new geometry put into the layer's edit buffer
// in one edit command. Returns what the run reported.
QString RunInPlace(QgsProject& project, QgsVectorLayer& layer, int zone,
                   const QgsProcessingAlgorithm& prototype = Algorithm()) {
    const std::unique_ptr<QgsProcessingAlgorithm> made(prototype.create({{"IN_PLACE", true}}));
    // What QGIS's Python side may call is ours to call here only as ours.
    auto& algorithm = dynamic_cast<qgishost::FromSk42&>(*made);
    if (!layer.isEditable() && !layer.startEditing()) return "not editable";
    if (!algorithm.supportInPlaceEdit(&layer)) return "not supported";
    QgsProcessingContext context;
    context.setProject(&project);
    Said feedback;
    const QVariantMap parameters{{"INPUT", QVariant::fromValue(QgsProcessingFeatureSourceDefinition(layer.id(), true))},
                                 {"ZONE", zone - 1},
                                 {"OUTPUT", "memory:"}};
    layer.beginEditCommand(algorithm.displayName());
    if (!algorithm.prepare(parameters, context, &feedback)) {
        layer.endEditCommand();
        layer.rollBack();
        return feedback.errors;
    }
    QgsFeature feature;
    for (auto it = layer.getFeatures(QgsFeatureRequest(layer.selectedFeatureIds())); it.nextFeature(feature);)
    {
        QgsGeometry moved = algorithm.processFeature(feature, context, &feedback).at(0).geometry();
        layer.changeGeometry(feature.id(), moved);
    }
    layer.endEditCommand();
    return {};
}

TEST_F(QgisProcessingTest, InPlaceChangesTheSelectionAsTheToolsRunAndUndoTakesItBack) {
    QgsVectorLayer& roads = data.Layer("дороги");
    const QgsCoordinateReferenceSystem crs = roads.crs();
    std::map<QgsFeatureId, std::vector<Point>> before;
    for (QgsFeatureId fid : {10, 20}) before[fid] = Vertices(roads, fid);
    roads.selectByIds({10});
    ASSERT_EQ(RunInPlace(data.project, roads, 2), "");
    EXPECT_TRUE(roads.crs() == crs);
    const auto moved = Vertices(roads, 10);
    ASSERT_EQ(moved.size(), before[10].size());
    for (std::size_t i = 0; i < moved.size(); ++i)
        EXPECT_TRUE(Same(moved[i], gisfixture::Msk74InSourceFormOf(before[10][i], 20'500'000))) << i;
    const auto untouched = Vertices(roads, 20);
    for (std::size_t i = 0; i < untouched.size(); ++i) EXPECT_TRUE(Same(untouched[i], before[20][i])) << i;

    roads.undoStack()->undo();
    for (const auto& [fid, points] : before) {
        const auto now = Vertices(roads, fid);
        ASSERT_EQ(now.size(), points.size());
        for (std::size_t i = 0; i < now.size(); ++i) EXPECT_TRUE(Same(now[i], points[i])) << fid << " " << i;
    }
    EXPECT_FALSE(roads.editBuffer()->isModified());
}

TEST_F(QgisProcessingTest, InPlaceIsOfferedForSk42LayersAloneAndARefusalChangesNothing) {
    const std::unique_ptr<QgsProcessingAlgorithm> made(Algorithm().create({{"IN_PLACE", true}}));
    auto& algorithm = dynamic_cast<qgishost::FromSk42&>(*made);
    EXPECT_TRUE(algorithm.flags() & QgsProcessingAlgorithm::FlagSupportsInPlaceEdits);
    EXPECT_TRUE(algorithm.supportInPlaceEdit(&data.Layer("lakes")));
    EXPECT_FALSE(algorithm.supportInPlaceEdit(&data.Layer("gauges")));

    auto* layer = qgisfixture::OgrLayer(
        BadSource(Out("bad.gpkg"), wkbPoint, "POINT (20510000 6100000)", "POINT (20990000 6100000)"), "bad");
    data.project.addMapLayer(layer);
    const auto first = Vertices(*layer, 1);
    layer->selectAll();
    const QString said = RunInPlace(data.project, *layer, 2);
    EXPECT_NE(said.indexOf("Layer 'bad', feature 2: vertex 0"), -1) << said.toStdString();
    EXPECT_TRUE(Same(Vertices(*layer, 1)[0], first[0]));
}

// Saved, the layer is listed for marking as the tool's converted layers
// are, and marks as MSK-74; undone before saving, it is not.
TEST_F(QgisProcessingTest, ASavedInPlaceRunIsMarkedAsTheToolsRunIs) {
    QStringList kept;
    const qgishost::ConvertedStore store{[&] { return kept; }, [&](const QStringList& sources) { kept = sources; }};
    qgishost::QgisModel model(data.project, nullptr);
    model.SetConvertedStore(store);
    const qgishost::FromSk42 prototype(qgishost::RecordInModel(model, store));
    QgsVectorLayer& roads = data.Layer("дороги");
    const auto before = gisfixture::ReadLayerByFid(data.files.city, "дороги").features;
    roads.selectByIds({10, 20});

    ASSERT_EQ(RunInPlace(data.project, roads, 2, prototype), "");
    roads.undoStack()->undo();
    ASSERT_TRUE(roads.commitChanges());
    EXPECT_TRUE(model.ConvertedLayers().empty());

    ASSERT_EQ(RunInPlace(data.project, roads, 2, prototype), "");
    ASSERT_TRUE(roads.commitChanges());
    ASSERT_EQ(model.ConvertedLayers(), std::vector<QString>{roads.id()});
    EXPECT_EQ(model.ConvertedZone(roads.id()), 2);
    model.MarkLayer(roads.id(), 2);

    // The file's numbers less the offsets: msk74-convert's to half a unit in
    // the last place of an easting near 20,500,000 m (1.9 nm).
    const auto marked = gisfixture::ReadLayerByFid(data.files.city, "дороги");
    const OGRSpatialReference zone = gis::Msk74Zone(2);
    EXPECT_TRUE(marked.srs && marked.srs->IsSame(&zone));
    for (const auto& [fid, feature] : before) {
        const auto& now = marked.features.at(fid).points;
        ASSERT_EQ(now.size(), feature.points.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            const Point expected = gisfixture::Msk74Of(feature.points[i], 20'500'000);
            EXPECT_NEAR(now[i].x, expected.x, 2e-9) << fid << " " << i;
            EXPECT_NEAR(now[i].y, expected.y, 2e-9) << fid << " " << i;
            EXPECT_TRUE(SameBits(now[i].z, expected.z));
        }
    }
}

class QgisProcessingPostgisTest : public ::testing::Test {
protected:
    pgtest::PostgresCluster cluster;
    postgisfixture::Project data{cluster};
    QTemporaryDir out;
};

// Tables keyed by an int4 of another name than GDAL's default, by fid, and
// by a bigint (whose rows QGIS numbers itself).
TEST_F(QgisProcessingPostgisTest, EveryVertexOfATableIsMsk74ConvertsBitForBit) {
    for (const auto& t : postgisfixture::Tables()) {
        SCOPED_TRACE(t.name);
        const Source s{cluster.Gdal() + " tables=" + t.name, t.name, t.falseEasting, 60, 2};
        ExpectAsConverted(data.project, data.Layer(t.name), s, out.path());
    }
}

// A row of a table QGIS numbers itself (a bigint key) is named by its key too.
TEST_F(QgisProcessingPostgisTest, ARefusedRowIsNamedByItsKey) {
    cluster.Sql("UPDATE trails SET geom = ST_Multi(ST_SetSRID(ST_MakeLine(ST_MakePoint(20990000, 6100000), "
                "ST_MakePoint(20990100, 6100000)), ST_SRID(geom))) WHERE fid = 4");
    const std::string target = (out.path() + "/refused.gpkg").toStdString();
    const Outcome run = RunAlgorithm(
        data.project, {{"INPUT", data.Layer("trails").id()}, {"ZONE", 1}, {"OUTPUT", QString::fromStdString(target)}});
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.errors.indexOf("(fid = 4): vertex 0 at easting 20990000"), -1) << run.errors.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target)));
}

}  // namespace
