// The in-process model: every operation, the working copy, the queries and
// the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>  // EOF is a macro here: the interfaces must still compile
#include <limits>

#include "host/Tavrel_TLB.h"
#include "hostmodel/model/Model.h"
#include "testing/Fixture.h"

namespace {

using namespace hostmodel;
using namespace tavrel;

using fixture::Bits;
using fixture::Failure;
using fixture::kNaNPayload;
// Each test builds its Host from fixture::Small(), so what one test changes through the host
// cannot reach another.
Dataset Fixture() { return fixture::Small(); }

// Reads a query to its end, collecting each object's ID in the order the query yields them. The
// loop stops on any Eof other than kFalse, but the final check demands exactly kTrue, so a query
// that ends on some other nonzero value still fails.
std::vector<std::string> Drain(ITavrelObjectQuery& q) {
    std::vector<std::string> ids;
    while (q.Eof() == kFalse) {
        ids.push_back(q.ObjectID());
        q.MoveNext();
    }
    EXPECT_EQ(q.Eof(), kTrue);
    return ids;
}

// The members are initialised in declaration order: app needs host, and store needs app, so
// reordering them would read unset members.
class ModelTest : public ::testing::Test {
protected:
    Host host{Fixture()};
    std::shared_ptr<ITavrelApplication> app = host.Application();
    std::shared_ptr<ITavrelMapObjects> store = app->ActiveDb()->MapObjects();
    // Shape and part are indexes from 0, as GetVertex's indexes are: PartOf("A", 0, 0) is A's
    // first shape's first contour part.
    std::shared_ptr<ITavrelContourPart> PartOf(const std::string& id, int shape, int part) {
        return store->GetObject(id)->Shapes()->Item(shape)->Contour()->Item(part);
    }
};

// Maps 0 and 2 show the two map types the tests rely on: 2 for the vector map with layers and 1
// for the other. The second project is reached too, so Item takes indexes beyond 0.
TEST_F(ModelTest, WalksProjectsMapsAndLayers) {
    auto maps = app->ActiveDb()->MapProjects()->Item(0)->Maps();
    ASSERT_EQ(maps->Count(), 3);
    auto roads = maps->Item(0);
    EXPECT_EQ(roads->Name(), "Дороги");
    EXPECT_EQ(roads->MapType(), 2);
    auto layers = roads->QueryVectorMap()->Layers();
    ASSERT_EQ(layers->Count(), 1);
    EXPECT_EQ(layers->Item(0)->ID(), "L1");
    EXPECT_EQ(layers->Item(0)->Name(), "Главные дороги");
    EXPECT_EQ(maps->Item(2)->MapType(), 1);
    EXPECT_EQ(app->ActiveDb()->MapProjects()->Item(1)->Maps()->Item(0)->Name(), "Untouched");
}

TEST_F(ModelTest, ReadsObjectsShapesAndVertices) {
    auto a = store->GetObject("A");
    EXPECT_EQ(a->Text1(), "text one");
    EXPECT_EQ(a->Text2(), "text two");
    EXPECT_EQ(a->Number1(), 1.5);
    // Bits compares bit patterns, because == would pass 0.0 for -0.0 and would fail any NaN, even
    // one with the expected payload.
    EXPECT_EQ(Bits(a->Number2()), Bits(-0.0));
    ASSERT_EQ(a->Shapes()->Count(), 2);
    EXPECT_EQ(a->Shapes()->Item(1)->Contour()->Count(), 2);
    // A's second shape has a second part with no vertices: a part may be empty.
    EXPECT_EQ(PartOf("A", 1, 1)->VertexCount(), 0);
    auto part = PartOf("A", 0, 0);
    ASSERT_EQ(part->VertexCount(), 3);
    Vertex v = part->GetVertex(1);
    EXPECT_EQ(v.X, 110);
    EXPECT_EQ(v.Y, 20);
    EXPECT_EQ(Bits(v.Extra), Bits(kNaNPayload));
    EXPECT_EQ(Bits(part->GetVertex(2).Extra), Bits(-0.0));
    EXPECT_EQ(store->GetObject("C")->Shapes()->Count(), 0);
}

TEST_F(ModelTest, SelectionEntriesAndView) {
    auto selection = app->Selection();
    ASSERT_EQ(selection->Count(), 2);
    EXPECT_EQ(selection->IDs(1), "A");
    auto entries = app->ActiveProject()->MapEntries();
    ASSERT_EQ(entries->Count(), 2);
    EXPECT_EQ(entries->Item(0)->Visible(), kTrue);
    EXPECT_EQ(entries->Item(1)->Visible(), kFalse);
    EXPECT_EQ(entries->Item(1)->Map()->Name(), "Raster");
    // entries and selection were fetched before these calls and still show the change afterwards,
    // so the collections read the host's current state rather than a copy.
    host.SetEntryVisible(1, true);
    host.SetSelection({});
    EXPECT_EQ(entries->Item(1)->Visible(), kTrue);
    EXPECT_EQ(selection->Count(), 0);

    auto view = app->MainWindow()->MapWindow()->MapView();
    EXPECT_EQ(view->DeviceLeft(), 0);
    EXPECT_EQ(view->DeviceTop(), 0);
    EXPECT_EQ(view->DeviceRight(), 100);
    EXPECT_EQ(view->DeviceBottom(), 50);
    // Device y grows downward and the world point puts northing in X and easting in Y. Device (0,
    // 50) is the bottom-left corner: northing 900, easting -500. (100, 0) gives 1000 and -300, so
    // 100 device units span 200 of easting and 50 span 100 of northing.
    WorldPoint bottomLeft = view->DeviceToWorld(0, 50);  // northing first
    EXPECT_EQ(bottomLeft.X, 900.0);
    EXPECT_EQ(bottomLeft.Y, -500.0);
    WorldPoint topRight = view->DeviceToWorld(100, 0);
    EXPECT_EQ(topRight.X, 1000.0);
    EXPECT_EQ(topRight.Y, -300.0);
}

TEST_F(ModelTest, QueriesByLayer) {
    EXPECT_EQ(Drain(*store->QueryByLayers("L1")), (std::vector<std::string>{"A", "B", "C"}));
    // The filter's order decides the result's order: L2's object D comes before all of L1's.
    EXPECT_EQ(Drain(*store->QueryByLayers("L2,L1")), (std::vector<std::string>{"D", "A", "B", "C"}));
}

TEST_F(ModelTest, QueryInRectWhollyInsideOrCrossing) {
    struct Case {
        // Bounds as QueryInRect takes them: both x bounds, then both y bounds.
        double x1, x2, y1, y2;
        Bool16 inside;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {90, 300, 0, 40, kTrue, {"A"}},        // B reaches x 400: not wholly inside
        {90, 300, 0, 40, kFalse, {"A", "B"}},  // crossing counts; C has no extent
        {300, 90, 40, 0, kTrue, {"A"}},        // bounds in either order
        {90, 300, 0, 40, 1, {"A"}},            // any nonzero is true
        {100, 120, 10, 30, kTrue, {}},         // edges of A's first shape only
        {100, 200, 10, 30, kTrue, {"A"}},      // closed bounds
        {500, 600, 0, 40, kFalse, {}},
    };
    for (const auto& c : cases) {
        // The trace labels a failing case with its bounds and flag, because the cases carry no
        // names.
        SCOPED_TRACE(testing::Message() << c.x1 << " " << c.x2 << " " << c.y1 << " " << c.y2 << " " << c.inside);
        EXPECT_EQ(Drain(*store->QueryInRect("L1", c.x1, c.x2, c.y1, c.y2, c.inside)), c.ids);
    }
}

TEST_F(ModelTest, VectorInterfaceQueryRefused) {
    auto maps = app->ActiveDb()->MapProjects()->Item(0)->Maps();
    // Maps 1 and 2 are not vector maps. Asking either one for its vector interface must end in a
    // no-interface HostError rather than in an empty object.
    for (int i : {1, 2}) {
        HostError e = Failure([&] { maps->Item(i)->QueryVectorMap(); });
        EXPECT_STREQ(e.what(), "Interface not supported");
        EXPECT_EQ(e.code(), hr::kNoInterface);
    }
}

TEST_F(ModelTest, BadRequestsFailClearly) {
    auto part = PartOf("A", 0, 0);
    auto maps = app->ActiveDb()->MapProjects()->Item(0)->Maps();
    // This query is drained before the cases run, so the last two cases act on a query already
    // past its end.
    auto drained = store->QueryByLayers("L2");
    Drain(*drained);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::uint32_t code;
        const char* message;
    };
    const Case cases[] = {
        {"unknown object", [&] { store->GetObject("nope"); }, hr::kInvalidArg, "Unknown object ID 'nope'"},
        {"map index", [&] { maps->Item(3); }, hr::kBadIndex, "Index 3 is out of range of the maps (count 3)"},
        {"negative index", [&] { maps->Item(-1); }, hr::kBadIndex, "Index -1 is out of range of the maps (count 3)"},
        {"project index", [&] { app->ActiveDb()->MapProjects()->Item(2); }, hr::kBadIndex,
         "Index 2 is out of range of the map projects (count 2)"},
        {"selection index", [&] { app->Selection()->IDs(2); }, hr::kBadIndex,
         "Index 2 is out of range of the selection (count 2)"},
        {"vertex past end", [&] { part->GetVertex(3); }, hr::kBadIndex,
         "Vertex index 3 is past the end of the part (3 vertices)"},
        {"update past end", [&] { part->UpdateVertex(3, 1, 2, 3); }, hr::kBadIndex,
         "Vertex index 3 is past the end of the part (3 vertices)"},
        {"negative vertex", [&] { part->UpdateVertex(-1, 1, 2, 3); }, hr::kBadIndex, "Vertex index -1 is negative"},
        {"empty filter", [&] { store->QueryByLayers(""); }, hr::kInvalidArg, "Malformed layer filter ''"},
        {"trailing comma", [&] { store->QueryInRect("L1,", 0, 1, 0, 1, kTrue); }, hr::kInvalidArg,
         "Malformed layer filter 'L1,'"},
        {"unknown layer", [&] { store->QueryByLayers("L1,Lx"); }, hr::kInvalidArg,
         "Unknown layer ID 'Lx' in the layer filter"},
        {"NaN bound", [&] { store->QueryInRect("L1", NAN, 1, 0, 1, kTrue); }, hr::kInvalidArg,
         "A bound of the rectangle is not a number"},
        {"ID at end", [&] { drained->ObjectID(); }, hr::kFail,
         "The query is past its last object: cannot read an object ID"},
        {"move at end", [&] { drained->MoveNext(); }, hr::kFail, "The query is past its last object: cannot move on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostError e = Failure(c.call);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.what(), c.message);
    }
    // None of the refused calls, the refused UpdateVertex calls included, may leave a change
    // behind: the vertex still has its fixture X of 100.
    EXPECT_FALSE(host.HasPendingChanges());
    EXPECT_EQ(part->GetVertex(0).X, 100);
}

TEST_F(ModelTest, HookSeesEveryCallAndFaultsFailTheNthOne) {
    std::vector<std::string> seen;
    FaultPlan plan;
    // Faults are named by method alone, by interface and method, or "*" for any call. The number
    // picks the nth matching call. The message's trailing period and whitespace are dropped. An
    // empty message takes the code's text: "Unspecified error" for kFail, "OLE error" and the hex
    // code for an unknown code.
    plan.FailAt("GetVertex", 2, 0x80070005, "Locked by another user. \r\n");
    plan.FailAt("ITavrelContourPart.VertexCount", 1, 0x87654321, "");
    plan.FailAt("*", 9, hr::kFail, "");
    // A name the host's table lacks would stage a fault that never comes.
    for (const char* misspelt : {"GetVertx", "ITavrelContourPart.GetVertx", "ITavrelPart.GetVertex", "", "**"})
        EXPECT_THROW(plan.FailAt(misspelt, 1, hr::kFail, ""), HostError) << misspelt;
    // ExitAt checks its name the same way FailAt does.
    EXPECT_THROW(plan.ExitAt("UpdateVertexx", 1), HostError);
    host.SetCallHook([&](std::string_view op, std::uint64_t call) {
        seen.push_back(std::to_string(call) + " " + std::string(op));
        plan(op, call);
    });
    // Calls 3 to 7 are PartOf's chain and call 8 is this GetVertex, the first. The GetVertex below
    // is call 9, the second of its name. The two VertexCount calls are 10 and 11, and 11 is the
    // ninth call the hook sees.
    auto part = PartOf("A", 0, 0);
    EXPECT_NO_THROW(part->GetVertex(0));
    struct Expected {
        std::function<void()> call;
        std::uint32_t code;
        const char* message;
    };
    const Expected failures[] = {
        {[&] { part->GetVertex(0); }, 0x80070005, "Locked by another user"},  // 2nd GetVertex
        {[&] { part->VertexCount(); }, 0x87654321, "OLE error 87654321"},     // 1st VertexCount
        {[&] { part->VertexCount(); }, hr::kFail, "Unspecified error"},       // 9th call of all
    };
    for (const auto& f : failures) {
        HostError e = Failure(f.call);
        EXPECT_EQ(e.code(), f.code);
        EXPECT_STREQ(e.what(), f.message);
    }
    // Each staged fault fires only on its own call: a third GetVertex succeeds.
    EXPECT_NO_THROW(part->GetVertex(0));
    // The two calls before the hook (fixture) are counted too.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
              (std::vector<std::string>{"3 ITavrelMapObjects.GetObject", "4 ITavrelMapObject.Shapes",
                                        "5 ITavrelShapes.Item", "6 ITavrelShape.Contour", "7 ITavrelContour.Item",
                                        "8 ITavrelContourPart.GetVertex"}));
}

// Checks the shape of the sample data rather than exact values: at least two vector maps (type 2)
// and one other, one selected object, and some but not all map entries hidden.
TEST(SampleDataset, HoldsWhatTheToolNeeds) {
    Host host(SampleDataset());
    auto app = host.Application();
    auto maps = app->ActiveDb()->MapProjects()->Item(0)->Maps();
    int vectorMaps = 0, otherMaps = 0;
    for (int i = 0; i < maps->Count(); ++i) (maps->Item(i)->MapType() == 2 ? vectorMaps : otherMaps)++;
    EXPECT_GE(vectorMaps, 2);
    EXPECT_GE(otherMaps, 1);
    EXPECT_EQ(app->Selection()->Count(), 1);
    auto entries = app->ActiveProject()->MapEntries();
    int hidden = 0;
    for (int i = 0; i < entries->Count(); ++i) hidden += entries->Item(i)->Visible() == kFalse;
    EXPECT_GT(hidden, 0);
    EXPECT_LT(hidden, entries->Count());
    // Walks the dataset's raw structure rather than the interfaces. Every vertex must lie strictly
    // within X 50000 to 200000 and Y -100000 to 100000, and a failure names the object.
    for (const auto& project : host.Data().projects)
        for (const auto& map : project.maps)
            for (const auto& layer : map.layers)
                for (const auto& object : layer.objects)
                    for (const auto& shape : object.shapes)
                        for (const auto& part : shape.parts)
                            for (const auto& v : part.vertices) {
                                EXPECT_TRUE(v.X > 50000 && v.X < 200000) << object.id;
                                EXPECT_TRUE(v.Y > -100000 && v.Y < 100000) << object.id;
                            }
}


}  // namespace
