// The QGIS host's model over a project of GIS files: what it lists, what it
// reads (compared with the stand-in host's import of the same files), what
// it refuses, and how writes are held, dropped and committed.
#include <gtest/gtest.h>

#include <qgsfeature.h>
#include <qgsgeometry.h>
#include <qgsvectordataprovider.h>
#include <qgsvectorlayer.h>

#include <string>
#include <vector>

#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/GisImport.h"
#include "hostmodel/model/Model.h"
#include "qgishost/model/QgisModel.h"
#include "testing/qgis/QgisFixture.h"
#include "testing/Bits.h"
#include "testing/HostErrorOf.h"

namespace {

using namespace tavrel;
using hosterror::HostErrorOf;
// The model itself refuses by HostError only.
constexpr auto kHostErrorOnly = hosterror::Caught::HostErrorOnly;
using qgishost::QgisModel;
using Strings = std::vector<std::string>;

// Pins the map canvas to fixed values so that device-to-world results are exact. The fields are
// public so a test can change the CRS of a view it already holds.
class FixedCanvas : public qgishost::MapCanvasView {
public:
    // QgsRectangle takes xMin, yMin, xMax, yMax, so this is 3000 m of easting by 2000 m of
    // northing. Over the 300 by 200 pixels below, that is 10 m per pixel on both axes.
    QgsRectangle extent{20510000, 6090000, 20513000, 6092000};
    QSize size{300, 200};
    QgsCoordinateReferenceSystem crs = QgsCoordinateReferenceSystem::fromEpsgId(gisfixture::kZone20);
    QgsRectangle Extent() const override { return extent; }
    QSize Size() const override { return size; }
    QgsCoordinateReferenceSystem Crs() const override { return crs; }
};

// The members are initialised in declaration order, and each depends on the ones above it: the
// model needs the project and the canvas, the application comes from the model, and the map
// objects come from the application's active database. Reordering these fields would hand the
// model an unconstructed project.
class QgisModelTest : public ::testing::Test {
protected:
    qgisfixture::Project data;
    std::shared_ptr<FixedCanvas> canvas = std::make_shared<FixedCanvas>();
    QgisModel model{data.project, canvas};
    std::shared_ptr<ITavrelApplication> app = model.Application();
    std::shared_ptr<ITavrelMapObjects> objects = app->ActiveDb()->MapObjects();

    // Object IDs are the layer's QGIS ID and the FID joined by a dot. The refusal cases build
    // "<layer id>.5" by hand and rely on this form.
    std::string Id(const std::string& layer, qint64 fid) { return QgisModel::ObjectId(data.Layer(layer).id(), fid); }
    // Walks object, then shapes, then the shape's contour, then the part. Each step goes through
    // the model's own collections, so an index out of range fails there and not here.
    std::shared_ptr<ITavrelContourPart> Part(const std::string& id, int shape, int part) {
        return objects->GetObject(id)->Shapes()->Item(shape)->Contour()->Item(part);
    }
    // Drains the cursor from its current position until Eof and keeps the IDs in the order it
    // served them.
    Strings Query(std::shared_ptr<ITavrelObjectQuery> q) {
        Strings ids;
        for (; !q->Eof(); q->MoveNext()) ids.push_back(q->ObjectID());
        return ids;
    }
    // Reads the layer straight from the file, not through QGIS. It returns the text of the feature
    // whose line starts with "fid N ", so a commit can be seen on disk.
    std::string FileOf(const std::string& path, const std::string& layer, qint64 fid) {
        for (const auto& read : gisfixture::Read(path))
            if (read.name == layer)
                for (const auto& f : read.features)
                    if (f.starts_with("fid " + std::to_string(fid) + " ")) return f;
        // A missing layer or feature yields "none". Two lookups of absent features therefore
        // compare equal.
        return "none";
    }
};

TEST_F(QgisModelTest, MapsAreTheTopLevelNodesOfTheLayerTree) {
    auto maps = app->ActiveDb()->MapProjects()->Item(0)->Maps();
    auto entries = app->ActiveProject()->MapEntries();
    // Both the database's maps and the project's entries must list the same five top-level tree
    // nodes, in the same order.
    ASSERT_EQ(maps->Count(), 5);
    ASSERT_EQ(entries->Count(), 5);
    struct Expected {
        const char* name;
        int type;
        bool visible;
        Strings layers;
        const char* why;
    };
    const Expected expected[] = {
        {"Город", 2, true, {"дороги", "parcels", "wells"}, "a group: its vector layers in tree order"},
        {"lakes", 2, true, {"lakes"}, "a vector layer at the top: a map of one layer"},
        {"relief", 1, true, {}, "a raster: no vector map"},
        {"trails", 2, false, {"trails"}, "its check box cleared"},
        {"gauges", 2, true, {"gauges"}, "in WGS 84 it is listed; its vertices are refused"},
    };
    // Each row is checked through both paths: the map's name and type, and the entry's visibility
    // and the map it points to.
    for (int i = 0; i < 5; ++i) {
        const Expected& e = expected[i];
        auto map = maps->Item(i);
        EXPECT_EQ(map->Name(), e.name) << e.why;
        EXPECT_EQ(map->MapType(), e.type) << e.why;
        EXPECT_EQ(entries->Item(i)->Visible() != 0, e.visible) << e.why;
        EXPECT_EQ(entries->Item(i)->Map()->Name(), e.name) << e.why;
        // Any map that is not of type 2 must refuse QueryVectorMap with InterfaceNotSupported, and
        // the test checks nothing more about it.
        if (e.type != 2) {
            EXPECT_EQ(HostErrorOf([&] { map->QueryVectorMap(); }, kHostErrorOnly),
                      InterfaceNotSupported().description())
                << e.why;
            continue;
        }
        auto layers = map->QueryVectorMap()->Layers();
        ASSERT_EQ(layers->Count(), static_cast<int>(e.layers.size())) << e.why;
        for (int l = 0; l < layers->Count(); ++l) {
            EXPECT_EQ(layers->Item(l)->Name(), e.layers[l]) << e.why;
            // A layer's ID is the QGIS layer ID, and its name is the layer name, Cyrillic or not.
            EXPECT_EQ(layers->Item(l)->ID(), data.Id(e.layers[l])) << e.why;
        }
    }
    // The database exposes exactly one map project, so index 1 must throw.
    EXPECT_THROW(app->ActiveDb()->MapProjects()->Item(1), HostError);
    // The check box is read at each call.
    data.project.layerTreeRoot()->children()[0]->setItemVisibilityChecked(false);
    // The entry handle was fetched before the box was cleared. A cached value would still read
    // true here.
    EXPECT_EQ(entries->Item(0)->Visible(), kFalse);
}

TEST_F(QgisModelTest, ObjectsAreFeaturesInFidOrderWithTheImportsTextsAndNumbers) {
    // Features come out in ascending FID order within a layer.
    EXPECT_EQ(Query(objects->QueryByLayers(data.Id("дороги"))),
              (Strings{Id("дороги", 10), Id("дороги", 20), Id("дороги", 35)}));
    // Across layers, the order follows the filter string, with wells before lakes, not the tree
    // order.
    EXPECT_EQ(Query(objects->QueryByLayers(data.Id("wells") + "," + data.Id("lakes"))),
              (Strings{Id("wells", 7), Id("wells", 8), Id("lakes", 0), Id("lakes", 1)}));
    // As the import chooses them: GeoPackage's fid column, which QGIS shows
    // as a field, feeds nothing.
    gis::ImportOptions options;
    // The import's result is the reference: every object it produced must read the same through
    // the model.
    const auto imported = gis::ImportGisFiles({data.files.city, data.files.lakes}, options).data;
    int compared = 0;
    for (const auto& map : imported.projects[0].maps)
        for (const auto& layer : map.layers)
            for (const auto& o : layer.objects) {
                // The import keeps each object's FID, so its model ID can be rebuilt from layer
                // name and FID.
                auto object = objects->GetObject(Id(layer.name, *o.fid));
                EXPECT_EQ(object->Text1(), o.text1) << o.id;
                EXPECT_EQ(object->Text2(), o.text2) << o.id;
                // SameBits compares the doubles' bits rather than their values, so a NaN or a
                // signed zero must match exactly too.
                EXPECT_TRUE(testbits::SameBits(object->Number1(), o.number1)) << o.id;
                EXPECT_TRUE(testbits::SameBits(object->Number2(), o.number2)) << o.id;
                ++compared;
            }
    // The count guards against a vacuous pass: an import that produced no objects would otherwise
    // satisfy every expectation in the loop.
    EXPECT_EQ(compared, 9);
}

// Shapes, parts and every vertex bit for bit as the stand-in host's import
// of the same files keeps them.
TEST_F(QgisModelTest, ShapesAndVerticesAreTheImportsStoredForm) {
    gis::ImportOptions options;
    // The third file widens the comparison beyond the city and lakes files read in the previous
    // test.
    const auto imported = gis::ImportGisFiles({data.files.city, data.files.lakes, data.files.zone11}, options).data;
    int vertices = 0;
    for (const auto& map : imported.projects[0].maps)
        for (const auto& layer : map.layers)
            for (const auto& o : layer.objects) {
                auto shapes = objects->GetObject(Id(layer.name, *o.fid))->Shapes();
                // The counts of shapes, parts and vertices are asserted before indexing, so a
                // short collection stops the test instead of reading past the end.
                ASSERT_EQ(shapes->Count(), static_cast<int>(o.shapes.size())) << o.id;
                for (std::size_t s = 0; s < o.shapes.size(); ++s) {
                    auto contour = shapes->Item(s)->Contour();
                    ASSERT_EQ(contour->Count(), static_cast<int>(o.shapes[s].parts.size())) << o.id;
                    for (std::size_t p = 0; p < o.shapes[s].parts.size(); ++p) {
                        auto part = contour->Item(p);
                        const auto& expected = o.shapes[s].parts[p].vertices;
                        ASSERT_EQ(part->VertexCount(), static_cast<int>(expected.size())) << o.id;
                        for (std::size_t i = 0; i < expected.size(); ++i, ++vertices) {
                            const Vertex v = part->GetVertex(i);
                            EXPECT_TRUE(testbits::SameBits(v.X, expected[i].X) &&
                                        testbits::SameBits(v.Y, expected[i].Y) &&
                                        testbits::SameBits(v.Extra, expected[i].Extra))
                                << o.id << " shape " << s << " part " << p << " vertex " << i;
                        }
                    }
                }
            }
    // This counts every vertex compared, so a shape or part that went missing on both sides cannot
    // pass unnoticed.
    EXPECT_EQ(vertices, 49);
}

// Each refusal names what it refuses and changes nothing.
TEST_F(QgisModelTest, RefusalsNameTheLayerAndFeature) {
    // Curves and M values, in a GeoPackage of their own.
    const std::string odd = data.dir.path().toStdString() + "/odd.gpkg";
    // The layers hold one curve polygon, FID 5, and one line with M values, FID 6. Neither has a
    // stored form, so reading either must be refused.
    gisfixture::Make(
        odd, "GPKG", gisfixture::kZone20,
        {{"curves",
          wkbCurvePolygon,
          {},
          {{5,
            "CURVEPOLYGON (CIRCULARSTRING (20510000 6090000, "
            "20510100 6090100, 20510200 6090000, 20510100 6089900, "
            "20510000 6090000))",
            {}}}},
         {"measured", wkbLineStringM, {}, {{6, "LINESTRING M (20510000 6090000 1, 20510100 6090100 2)", {}}}}});
    // Both layers are added to the project after the model was built. The model must therefore
    // look layers up when asked, not when constructed.
    for (const char* name : {"curves", "measured"}) data.project.addMapLayer(qgisfixture::OgrLayer(odd, name));
    const auto curves = data.project.mapLayersByName("curves")[0]->id().toStdString();
    const auto measured = data.project.mapLayersByName("measured")[0]->id().toStdString();

    // This NaN and the INFINITY below check that writes reject non-finite coordinates and Z alike.
    const double nan = std::nan("");
    struct Case {
        std::function<void()> call;
        Strings said;  // pieces of the description
        const char* why;
    };
    // Each call must raise a HostError whose description contains every listed piece. The pieces
    // cover the layer, the feature or vertex, and the reason.
    const Case cases[] = {
        {[&] { Part(Id("gauges", 1), 0, 0)->GetVertex(0); },
         {"Layer 'gauges'", "'WGS 84'", "SK-42"},
         "another CRS: the first vertex read stops the tool"},
        {[&] { Part(Id("gauges", 1), 0, 0)->UpdateVertex(0, 1, 2, 0); }, {"Layer 'gauges'", "'WGS 84'"}, "nor written"},
        {[&] { objects->QueryInRect(data.Id("gauges"), -1e9, 1e9, -1e9, 1e9, kTrue); },
         {"Layer 'gauges'", "'WGS 84'"},
         "its extents have no stored form"},
        {[&] { objects->GetObject(curves + ".5")->Shapes(); },
         {"Layer 'curves'", "feature 5", "Curve Polygon"},
         "a curve"},
        {[&] { objects->GetObject(measured + ".6")->Shapes(); }, {"Layer 'measured'", "feature 6", "M values"}, "M"},
        {[&] { Part(Id("parcels", 2), 0, 0)->UpdateVertex(0, 1, 2, 5); },
         {"Layer 'parcels'", "feature 2, vertex 0", "without Z"},
         "a non-zero Extra into a 2-D layer"},
        {[&] { Part(Id("wells", 7), 0, 0)->UpdateVertex(0, nan, 2, 0); }, {"feature 7", "not a finite number"}, "NaN"},
        {[&] { Part(Id("wells", 7), 0, 0)->UpdateVertex(0, 1, 2, INFINITY); }, {"not a finite number"}, "infinite Z"},
        {[&] { Part(Id("wells", 7), 0, 0)->UpdateVertex(1, 1, 2, 0); },
         {"past the end of the part (1 vertices)"},
         "index"},
        {[&] { objects->GetObject(Id("wells", 9)); }, {"Unknown object ID"}, "no such feature"},
        {[&] { objects->GetObject("wells"); }, {"Unknown object ID 'wells'"}, "no FID"},
        {[&] { objects->GetObject(data.Id("wells") + ".7x"); }, {"Unknown object ID"}, "FID with a tail"},
        {[&] { objects->GetObject(data.Id("wells") + ". 7"); }, {"Unknown object ID"}, "not as the ID writes it"},
        {[&] { objects->QueryByLayers("nope"); }, {"Unknown layer ID 'nope'"}, "no such layer"},
        {[&] { objects->QueryByLayers(data.Id("wells") + ","); }, {"Malformed layer filter"}, "empty piece"},
        {[&] { objects->QueryByLayers(data.project.mapLayersByName("relief")[0]->id().toStdString()); },
         {"Layer 'relief'", "not a vector layer"},
         "a raster's ID"},
    };
    // Only the pieces are matched, not the whole text, so the wording around them can change.
    for (const Case& c : cases) {
        const std::string said = HostErrorOf(c.call, kHostErrorOnly);
        for (const auto& piece : c.said) EXPECT_NE(said.find(piece), std::string::npos) << c.why << ": " << said;
    }
    // None of the refused writes may leave anything pending.
    EXPECT_EQ(model.PendingVertices(), 0u);
}

// A ring's first and last vertex are two vertices; what a client writes is
// its own until it commits; writing the committed value back leaves nothing.
TEST_F(QgisModelTest, WritesAreHeldPerVertexAndClientUntilCommitted) {
    const std::string lake = Id("lakes", 0);
    auto ring = Part(lake, 0, 0);
    // Vertex 3 closes the ring at the same point as vertex 0, but the model holds them as two
    // vertices. Writing one must not move the other.
    const Vertex first = ring->GetVertex(0), last = ring->GetVertex(3);
    model.SetClient("a");
    // This write is held for client "a" and does not touch the layer.
    ring->UpdateVertex(0, 100.5, 200.25, first.Extra);
    EXPECT_EQ(ring->GetVertex(0).X, 100.5);
    EXPECT_TRUE(testbits::SameBits(ring->GetVertex(3).X, last.X));
    // A freshly fetched part handle reads the held value, so held writes live in the model, not in
    // the handle.
    EXPECT_TRUE(testbits::SameBits(Part(lake, 0, 0)->GetVertex(0).Y, 200.25)) << "a new handle sees the working copy";
    model.SetClient("b");
    Part(Id("дороги", 10), 0, 0)->UpdateVertex(1, 1, 2, 3);
    Part(Id("wells", 7), 0, 0)->UpdateVertex(0, 5, 6, 7);
    // Three vertices are held: one from "a" and two from "b".
    EXPECT_EQ(model.PendingVertices(), 3u);

    // Dropping "a" discards only its one vertex, and the ring reads its committed value again.
    EXPECT_EQ(model.DropChangesOf("a"), 1u);
    EXPECT_TRUE(testbits::SameBits(ring->GetVertex(0).X, first.X));
    EXPECT_EQ(model.PendingVertices(), 2u);
    model.DropChangesOf("b");
    EXPECT_EQ(model.PendingVertices(), 0u);

    const std::string before = FileOf(data.files.lakes, "lakes", 0);
    const Vertex second = ring->GetVertex(2);
    // A small move: a shapefile's writer turns a ring whose orientation flips.
    const Vertex moved{ring->GetVertex(1).X + 0.375, ring->GetVertex(1).Y - 0.125, ring->GetVertex(1).Extra};
    ring->UpdateVertex(1, moved.X, moved.Y, moved.Extra);
    ring->UpdateVertex(2, 1, 2, second.Extra);
    // Writing the committed value back removes the pending entry instead of keeping a no-op write.
    // That is why the count that follows is 1, not 2.
    ring->UpdateVertex(2, second.X, second.Y, second.Extra);
    EXPECT_EQ(model.PendingVertices(), 1u) << "vertex 2 is back as it was";
    // The commit writes the held vertices to the file, then clears them.
    objects->CommitChanges();
    EXPECT_EQ(model.PendingVertices(), 0u);
    // The layer was not in edit mode before, so the commit must leave it out of edit mode.
    EXPECT_FALSE(data.Layer("lakes").isEditable()) << "QGIS's edit mode is left as it was";
    EXPECT_NE(FileOf(data.files.lakes, "lakes", 0), before);
    // In the file: easting = Y + 500,000, northing = X + 6,000,000, one addition each.
    const auto points = qgisfixture::FilePoints(data.files.lakes, "lakes", 0);
    ASSERT_EQ(points.size(), 8u);
    // Exact bits are expected because each axis takes one addition, which rounds at most once. The
    // assert on 8 points comes first so that indexing is safe.
    EXPECT_TRUE(testbits::SameBits(points[1].x, moved.Y + 500000.0));
    EXPECT_TRUE(testbits::SameBits(points[1].y, moved.X + gis::kNorthingBase));
    EXPECT_TRUE(testbits::SameBits(points[1].z, moved.Extra));
}

// Features are read ahead in batches: what QGIS or a commit changed since is
// never served from there.
TEST_F(QgisModelTest, AnObjectIsReadAsQgisHasItNow) {
    const std::string wells8 = Id("wells", 8);
    // The held write to FID 8 is still only in the model.
    Part(wells8, 0, 0)->UpdateVertex(0, 1000.25, 2000.5, 0);
    // This read also fetches FID 8 into the model's batch as the file has it, before the commit.
    objects->GetObject(Id("wells", 7));  // reads feature 8 ahead, as the file still has it
    objects->CommitChanges();
    // After the commit, the value in the old batch must not be served, so FID 8 reads the
    // committed X.
    EXPECT_EQ(Part(wells8, 0, 0)->GetVertex(0).X, 1000.25) << "after our own commit";

    // A batch now holds 20 and 35 as they were before the user's edit below.
    objects->GetObject(Id("дороги", 10));  // reads 20 and 35 ahead
    QgsVectorLayer& roads = data.Layer("дороги");
    ASSERT_TRUE(roads.startEditing());
    // With easting 20500004 and northing 6000005, the stored form gives vertex 1 the coordinates X
    // = 5 and Y = 4. The geometry is a single line, so there is one shape.
    QgsGeometry line = QgsGeometry::fromWkt(QStringLiteral("LineStringZ (20500001 6000002 3, 20500004 6000005 6)"));
    ASSERT_TRUE(roads.changeGeometry(20, line));
    // The edit is only in QGIS's edit buffer, not saved, and the model still reads it in place of
    // the batch.
    EXPECT_EQ(objects->GetObject(Id("дороги", 20))->Shapes()->Count(), 1) << "the user's edit, unsaved";
    EXPECT_EQ(Part(Id("дороги", 20), 0, 0)->GetVertex(1).Y, 4.0);
    ASSERT_TRUE(roads.rollBack());
    // After rollback, the read must again give the layer's two shapes, not the edited single line.
    EXPECT_EQ(objects->GetObject(Id("дороги", 20))->Shapes()->Count(), 2) << "rolled back";
}

TEST_F(QgisModelTest, AUsersUnsavedEditsRefuseTheCommitBeforeAnythingChanges) {
    QgsVectorLayer& lakes = data.Layer("lakes");
    ASSERT_TRUE(lakes.startEditing());
    // An attribute edit alone is enough to mark the layer modified.
    ASSERT_TRUE(lakes.changeAttributeValue(1, lakes.fields().indexOf("name"), QStringLiteral("Тургояк")));
    // Both features' file texts are concatenated, so one comparison covers both layers of the
    // commit.
    const std::string before = FileOf(data.files.lakes, "lakes", 0) + FileOf(data.files.city, "wells", 7);
    Part(Id("wells", 7), 0, 0)->UpdateVertex(0, 1, 2, 3);
    Part(Id("lakes", 0), 0, 0)->UpdateVertex(0, 1, 2, 3);
    // The check runs for every layer before any write. Unsaved edits in lakes therefore stop the
    // write to wells as well.
    EXPECT_NE(HostErrorOf([&] { objects->CommitChanges(); }, kHostErrorOnly)
                  .find("Layer 'lakes' (" + data.Id("lakes") + ") holds unsaved edits"),
              std::string::npos);
    EXPECT_EQ(FileOf(data.files.lakes, "lakes", 0) + FileOf(data.files.city, "wells", 7), before)
        << "another layer of the same commit is not written either";
    EXPECT_TRUE(lakes.isModified()) << "the user's edit is still theirs";
    // A refused commit keeps both held vertices for a later try.
    EXPECT_EQ(model.PendingVertices(), 2u);
    // Saved, the layer is no longer the user's business: the commit goes through.
    ASSERT_TRUE(lakes.commitChanges(false));
    objects->CommitChanges();
    EXPECT_TRUE(lakes.isEditable()) << "QGIS's edit mode is left as it was";
    EXPECT_NE(FileOf(data.files.lakes, "lakes", 0), before);
    EXPECT_EQ(model.PendingVertices(), 0u);
}

// The server puts every object at its key's path: the same object gives the
// same key, and a key is made of the letters a bus path allows.
TEST_F(QgisModelTest, KeysAreStableBusPaths) {
    // Keys come from the Node base, so every object tested here must also be a Node.
    auto key = [](const auto& object) { return std::dynamic_pointer_cast<tavrel::Node>(object)->Key(); };
    const std::string roads = Id("дороги", 20);
    auto part = Part(roads, 1, 0);
    // The sample spans an object, a part, a map, an entry, a layer and a cursor. Some of these
    // belong to a layer with a Cyrillic name, whose letters a key may not contain.
    const Strings keys = {key(objects->GetObject(roads)),
                          key(part),
                          key(app->ActiveDb()->MapProjects()->Item(0)->Maps()->Item(0)),
                          key(app->ActiveProject()->MapEntries()->Item(3)),
                          key(app->ActiveProject()->MapEntries()->Item(0)->Map()->QueryVectorMap()->Layers()->Item(0)),
                          key(objects->QueryByLayers(data.Id("wells")))};
    for (const auto& k : keys) {
        // A key must not be empty, must not start or end with a slash, and must not contain an
        // empty segment.
        EXPECT_FALSE(k.empty() || k.front() == '/' || k.back() == '/' || k.find("//") != std::string::npos) << k;
        EXPECT_EQ(k.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/"),
                  std::string::npos)
            << k;
    }
    // A second lookup of the same part must give the same key.
    EXPECT_EQ(key(Part(roads, 1, 0)), keys[1]);
    // The map reached through a project entry has the same key as that map reached from the
    // database.
    EXPECT_EQ(key(app->ActiveProject()->MapEntries()->Item(0)->Map()), keys[2]) << "an entry's map is that map";
    // Another shape of the same object, and another object, must get different keys.
    EXPECT_NE(key(Part(roads, 0, 0)), keys[1]);
    EXPECT_NE(key(objects->GetObject(Id("parcels", 2))), keys[0]);
    EXPECT_TRUE(keys[5].starts_with("q/")) << "a cursor's key";
}

TEST_F(QgisModelTest, SelectionIsTheSelectedFeaturesInLayerTreeOrder) {
    // The layers are selected out of tree order, and the wells FIDs are given as 8, 7.
    data.Layer("gauges").selectByIds({1});
    data.Layer("wells").selectByIds({8, 7});
    data.Layer("дороги").selectByIds({20});
    auto selection = app->Selection();
    ASSERT_EQ(selection->Count(), 4);
    // The result follows the layer tree, with the group's layers before the top-level gauges
    // layer. Within a layer it follows ascending FID, whatever order the IDs were selected in.
    EXPECT_EQ((Strings{selection->IDs(0), selection->IDs(1), selection->IDs(2), selection->IDs(3)}),
              (Strings{Id("дороги", 20), Id("wells", 7), Id("wells", 8), Id("gauges", 1)}));
    // Four selected objects means index 4 is past the end and must throw.
    EXPECT_THROW(selection->IDs(4), HostError);
}

// The axial meridian of an object's layer, from the layer's CRS; why not
// for a layer in another CRS or in none.
TEST_F(QgisModelTest, AnObjectsLayerTellsItsAxialMeridianOrWhyNot) {
    // This builds a memory layer with no CRS. The test expects its first feature to get FID 1.
    auto* bare = new QgsVectorLayer(QStringLiteral("Point?field=n:integer"), QStringLiteral("bare"),
                                    QStringLiteral("memory"));
    QgsFeature point(bare->fields());
    point.setGeometry(QgsGeometry::fromWkt(QStringLiteral("Point (1 2)")));
    bare->dataProvider()->addFeature(point);
    bare->setCrs(QgsCoordinateReferenceSystem());
    // With false, the layer joins the project but not the layer tree.
    data.project.addMapLayer(bare, false);
    // Registering the layer here lets Id and data.Id resolve "bare" like any other layer.
    data.layers["bare"] = bare;
    struct Case {
        const char* layer;
        qint64 fid;
        double meridian;
        // A code of 0 means AxialMeridian must return the meridian. Any other code is the
        // HostError it must raise instead.
        std::uint32_t code;  // 0: the meridian
        const char* said;
    };
    const Case cases[] = {
        {"дороги", 10, 60, 0, ""},
        {"lakes", 0, 60, 0, ""},
        {"trails", 3, 63, 0, ""},
        {"gauges", 1, 0, hr::kFail, "its CRS is 'WGS 84'"},
        {"bare", 1, 0, hr::kNotImpl, "QGIS knows no CRS of it"},
    };
    for (const Case& c : cases) {
        // The object's layer must report the QGIS ID and the name even where the meridian is
        // refused.
        auto layer = objects->GetObject(Id(c.layer, c.fid))->Layer();
        EXPECT_EQ(layer->ID(), data.Id(c.layer));
        EXPECT_EQ(layer->Name(), c.layer);
        try {
            EXPECT_EQ(layer->AxialMeridian(), c.meridian) << c.layer;
            // This is reached only when no exception was thrown, so a case that expects a refusal
            // fails here.
            EXPECT_EQ(c.code, 0u) << c.layer;
        } catch (const HostError& e) {
            // A layer in another CRS and a layer with no CRS are told apart by their error codes,
            // not only by their text.
            EXPECT_EQ(e.code(), c.code) << c.layer;
            EXPECT_NE(e.description().find("Layer '" + std::string(c.layer) + "'"), std::string::npos) << e.description();
            EXPECT_NE(e.description().find(c.said), std::string::npos) << e.description();
        }
    }
}

// A vertex outside the series' domain about its layer's meridian stops the
// first vertex read of its feature, saying where it lies and the likely
// cause; every other feature reads as before.
TEST_F(QgisModelTest, AVertexOutsideTheDomainIsRefusedWithItsLikelyCause) {
    // This converts stored point (90000, 10000) about meridian 60 for zone "2". The result is then
    // written into a zone-20 layer in file form, with 20,500,000 added to the easting and
    // kNorthingBase to the northing.
    const auto converted = geodesy::ReprojectPoint(90000, 10000, 60, "2");
    const std::string msk = "POINT (" + std::to_string(converted.y + 20'500'000) + " " +
                            std::to_string(converted.x + gis::kNorthingBase) + ")";
    const std::string zone20 = data.dir.path().toStdString() + "/slips20.gpkg";
    // In "bare", the eastings lack the zone-number prefix. In "stray", vertex 1 lies 410,000 m
    // east of the false easting. "converted" holds the converted point.
    gisfixture::Make(zone20, "GPKG", gisfixture::kZone20,
                     {{"bare", wkbLineString, {}, {{1, "LINESTRING (510000 6090000, 512000 6091000)", {}}}},
                      {"stray", wkbLineString, {}, {{2, "LINESTRING (20510000 6090000, 20910000 6091000)", {}}}},
                      {"converted", wkbPoint, {}, {{3, msk.c_str(), {}}}}});
    const std::string cm60 = data.dir.path().toStdString() + "/slips60.gpkg";
    // This layer's CRS is centred on meridian 60 with no zone number, yet its easting carries the
    // zone-20 prefix.
    gisfixture::Make(cm60, "GPKG", gisfixture::kCm60,
                     {{"numbered", wkbPoint, {}, {{4, "POINT (20510000 6090000)", {}}}}});
    for (const char* name : {"bare", "stray", "converted"}) data.project.addMapLayer(qgisfixture::OgrLayer(zone20, name));
    data.project.addMapLayer(qgisfixture::OgrLayer(cm60, "numbered"));
    auto idOf = [&](const char* name, int fid) {
        return QgisModel::ObjectId(data.project.mapLayersByName(name)[0]->id(), fid);
    };
    struct Case {
        const char* layer;
        int fid;
        Strings said;
    };
    const Case cases[] = {
        {"bare", 1, {"Layer 'bare'", "feature 1, shape 0, part 0: vertex 0 at easting 510000",
                     "19990.0 km west of the axial meridian 60°", "lack", "zone number 20", "false easting"}},
        {"stray", 2, {"Layer 'stray'", "feature 2, shape 0, part 0: vertex 1 ", "east of the axial meridian 60°"}},
        {"converted", 3, {"Layer 'converted'", "feature 3, shape 0, part 0: vertex 0 ", "MSK-74 zone 2's",
                          "converted already"}},
        {"numbered", 4, {"Layer 'numbered'", "vertex 0 at easting 20510000", "carr", "zone number 20"}},
    };
    for (const Case& c : cases) {
        // Only the first vertex is read in every case, even for "stray", whose outlying point is
        // vertex 1. The whole feature must be checked on that first read.
        const std::string said = HostErrorOf([&] { Part(idOf(c.layer, c.fid), 0, 0)->GetVertex(0); }, kHostErrorOnly);
        for (const auto& piece : c.said) EXPECT_NE(said.find(piece), std::string::npos) << c.layer << ": " << said;
    }
    // The refusals must not affect features that lie in the domain.
    EXPECT_NO_THROW(Part(Id("дороги", 10), 0, 0)->GetVertex(1)) << "data in the domain read as before";
}

TEST_F(QgisModelTest, TheMapViewIsTheCanvasInTheStoredFormOfItsCrs) {
    auto view = app->MainWindow()->MapWindow()->MapView();
    // The device rectangle is the canvas size in pixels, with the origin top left.
    EXPECT_EQ((std::vector<int>{view->DeviceLeft(), view->DeviceTop(), view->DeviceRight(), view->DeviceBottom()}),
              (std::vector<int>{0, 0, 300, 200}));
    // Device y grows downward, so pixel (0, 200) is the lower-left corner, easting 20510000 and
    // northing 6090000.
    const WorldPoint lowerLeft = view->DeviceToWorld(0, 200), upperRight = view->DeviceToWorld(300, 0);
    // X is the northing less 6,000,000, and Y is the easting less 20,500,000. This gives 90000 and
    // 10000 here, and 92000 and 13000 at the upper right.
    EXPECT_EQ(lowerLeft.X, 90000.0);
    EXPECT_EQ(lowerLeft.Y, 10000.0);
    EXPECT_EQ(upperRight.X, 92000.0);
    EXPECT_EQ(upperRight.Y, 13000.0);
    // The centre pixel is 1500 m east of the left edge at 10 m per pixel, so easting 20511500
    // gives Y = 11500.
    EXPECT_EQ(view->DeviceToWorld(150, 100).Y, 11500.0);

    // The rectangle the tool then asks for: parcels 1 lies wholly inside,
    // the roads' first line crosses the edge.
    const std::string layers = data.Id("parcels") + "," + data.Id("дороги");
    // With kTrue, the canvas rectangle itself yields no object from either layer.
    EXPECT_EQ(Query(objects->QueryInRect(layers, 90000, 92000, 10000, 13000, kTrue)), (Strings{}));
    EXPECT_EQ(Query(objects->QueryInRect(layers, 90000, 99500, -5500, 14000, kTrue)),
              (Strings{Id("parcels", 1), Id("дороги", 20)}));
    // With kFalse and a smaller rectangle, both road lines are returned.
    EXPECT_EQ(Query(objects->QueryInRect(layers, 98000, 99100, 12000, 13100, kFalse)),
              (Strings{Id("дороги", 10), Id("дороги", 20)}));

    // The view handle is reused. DeviceToWorld must therefore read the canvas CRS at each call and
    // refuse a geographic one.
    canvas->crs = QgsCoordinateReferenceSystem::fromEpsgId(qgisfixture::kWgs84);
    EXPECT_NE(
        HostErrorOf([&] { view->DeviceToWorld(0, 0); }, kHostErrorOnly).find("The map canvas: its CRS is 'WGS 84'"),
        std::string::npos);
}

}  // namespace
