// The proxies over a link that records what it is asked and answers by the
// table's result types: which operation each method calls, on which object,
// with which values, and what comes back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/HostLink.h"

namespace tavrel {
namespace {

// Stands in for a host object; its name is "app" or the name of the operation that returned it.
struct FakeObject final : HostObject {
    explicit FakeObject(std::string n) : name(std::move(n)) {}
    std::string name;
};

// The static_cast holds only because the fixture and Result make nothing but FakeObjects.
const std::string& NameOf(const HostObject& object) { return static_cast<const FakeObject&>(object).name; }

// Doubles are cut to four characters, so 1.0 ("1.000000") shows as "1.00"; a Bool16 gets an "n"
// prefix, so kFalse shows as "n0".
std::string Show(const Value& value) {
    if (auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&value)) return std::to_string(*d).substr(0, 4);
    if (auto* n = std::get_if<Bool16>(&value)) return "n" + std::to_string(*n);
    if (auto* s = std::get_if<std::string>(&value)) return "'" + *s + "'";
    return "object";
}

// Every reference names the operation that gave it; results: 7, 0.5, kTrue,
// "text"; the operations in `nulls` give no object.
class RecordingLink final : public HostLink {
public:
    // Logs the call, then answers with one value per letter of the operation's out signature, so
    // an operation with no outputs gets an empty Values.
    Values Call(const HostCall& call) override {
        Record("", call);
        // Matched by operation name alone, so every object's call of that operation fails.
        if (fails == std::string(call.op.name)) throw HostError(hr::kFail, "refused");
        Values results;
        for (char type : call.op.out) results.push_back(Result(type, call));
        return results;
    }
    // Marks the group in the log and leaves the calling to the base class; the last test shows
    // that it calls one by one and stops at the first failure.
    std::vector<Values> CallTogether(std::span<const HostCall> calls) override {
        log.push_back("together:");
        return HostLink::CallTogether(calls);
    }
    void SendUnawaited(const HostCall& call) override { Record("unawaited ", call); }
    // Returns the same object, so the new proxy's calls log the old name, e.g. "Item
    // ITavrelVectorMap.Layers()". Setting fails to "QueryInterface" throws InterfaceNotSupported,
    // which the test catches as a HostError with hr::kNoInterface.
    ObjectRef QueryInterface(const ObjectRef& object, const ops::Interface& from, const ops::Interface& to) override {
        log.push_back("query " + NameOf(*object) + " " + std::string(from.name) + " as " + std::string(to.name));
        if (fails == "QueryInterface") throw InterfaceNotSupported();
        return object;
    }
    // Logged so that a test can count releases and see when they happen.
    void Release(const HostObject& object, const ops::Interface& iface) override {
        log.push_back("release " + NameOf(object) + " " + std::string(iface.name));
    }

    std::vector<std::string> log;
    std::set<std::string> nulls;
    std::string fails;

private:
    // Builds "how name iface.op(args)". No comma goes before the first argument, because the line
    // then still ends with '('.
    void Record(const std::string& how, const HostCall& call) {
        std::string line =
            how + NameOf(call.object) + " " + std::string(call.iface.name) + "." + std::string(call.op.name) + "(";
        for (const Value& arg : call.args) line += (line.back() == '(' ? "" : ",") + Show(arg);
        log.push_back(line + ")");
    }
    // Fixed results for the value letters; any other letter makes a FakeObject named after the
    // operation, or an empty reference when the operation is in nulls.
    Value Result(char type, const HostCall& call) {
        switch (type) {
            case 'i':
                return std::int32_t{7};
            case 'd':
                return 0.5;
            case 'n':
                return kTrue;
            case 's':
                return std::string("text");
        }
        if (nulls.count(std::string(call.op.name))) return ObjectRef();
        return std::make_shared<FakeObject>(std::string(call.op.name));
    }
};

class HostLinkTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    std::shared_ptr<ITavrelApplication> app = HostApplication(link, std::make_shared<FakeObject>("app"));

    // The part is named "Item", since Item returned it. The log is cleared so that a test sees
    // only its own calls.
    std::shared_ptr<ITavrelContourPart> Part() {
        auto part = app->ActiveDb()->MapObjects()->GetObject("100001")->Shapes()->Item(2)->Contour()->Item(0);
        link->log.clear();
        return part;
    }
};

TEST_F(HostLinkTest, EachMethodIsOneCallOfItsOperationOnTheObjectItWasGiven) {
    auto objects = app->ActiveDb()->MapObjects();
    auto object = objects->GetObject("100001");
    EXPECT_EQ(object->Text1(), "text");
    EXPECT_EQ(object->Number2(), 0.5);
    // Count gives 7 from the 'i' result, and the log shows each object under the operation that
    // made it.
    EXPECT_EQ(object->Shapes()->Item(2)->Contour()->Count(), 7);
    EXPECT_EQ(app->Selection()->IDs(1), "text");
    const WorldPoint point = app->MainWindow()->MapWindow()->MapView()->DeviceToWorld(-3, 4);
    EXPECT_EQ(point.Y, 0.5);
    EXPECT_EQ(object->Layer()->AxialMeridian(), 0.5);  // optional, but a call like any other
    EXPECT_EQ(link->log, (std::vector<std::string>{
                             "app ITavrelApplication.ActiveDb()",
                             "ActiveDb ITavrelDb.MapObjects()",
                             "MapObjects ITavrelMapObjects.GetObject('100001')",
                             "GetObject ITavrelMapObject.Text1()",
                             "GetObject ITavrelMapObject.Number2()",
                             "GetObject ITavrelMapObject.Shapes()",
                             "Shapes ITavrelShapes.Item(2)",
                             "Item ITavrelShape.Contour()",
                             "Contour ITavrelContour.Count()",
                             "app ITavrelApplication.Selection()",
                             "Selection ITavrelSelection.IDs(1)",
                             "app ITavrelApplication.MainWindow()",
                             "MainWindow ITavrelMainWindow.MapWindow()",
                             "MapWindow ITavrelMapWindow.MapView()",
                             "MapView ITavrelMapView.DeviceToWorld(-3,4)",
                             "GetObject ITavrelMapObject.Layer()",
                             "Layer ITavrelLayer.AxialMeridian()",
                         }));
}

// An operation listed in nulls returns an empty ObjectRef, and the proxy method turns that into
// nullptr.
TEST_F(HostLinkTest, NoObjectIsAnEmptyReference) {
    link->nulls = {"ActiveProject", "GetObject"};
    EXPECT_EQ(app->ActiveProject(), nullptr);
    EXPECT_EQ(app->ActiveDb()->MapObjects()->GetObject("x"), nullptr);
}

TEST_F(HostLinkTest, CursorTakesTheTableTypesAndIsReleasedOnceWhenItsProxyGoes) {
    auto objects = app->ActiveDb()->MapObjects();
    link->log.clear();
    {
        // The four numbers go as doubles (logged as "1.00"), and kFalse goes as the 16-bit boolean
        // "n0".
        auto cursor = objects->QueryInRect("L1", 1, 2, 3, 4, kFalse);
        EXPECT_EQ(cursor->Eof(), kTrue);
        cursor->MoveNext();
        // Three entries so far (the query, EOF, MoveNext): no release while the proxy lives.
        EXPECT_EQ(link->log.size(), 3u);
    }
    // The returned proxy is a discarded temporary, so its release follows straight after the call.
    objects->QueryByLayers("L2");
    EXPECT_EQ(link->log, (std::vector<std::string>{
                             "MapObjects ITavrelMapObjects.QueryInRect('L1',1.00,2.00,3.00,4.00,n0)",
                             "QueryInRect ITavrelObjectQuery.EOF()",
                             "QueryInRect ITavrelObjectQuery.MoveNext()",
                             "release QueryInRect ITavrelObjectQuery",
                             "MapObjects ITavrelMapObjects.QueryByLayers('L2')",
                             "release QueryByLayers ITavrelObjectQuery",
                         }));
}

// QueryVectorMap goes through the link's QueryInterface, not through Call.
TEST_F(HostLinkTest, VectorMapIsTheLinksInterfaceQueryAndItsRefusalIsThrown) {
    auto map = app->ActiveDb()->MapProjects()->Item(0)->Maps()->Item(1);
    link->log.clear();
    map->QueryVectorMap()->Layers();
    EXPECT_EQ(link->log, (std::vector<std::string>{"query Item ITavrelMap as ITavrelVectorMap",
                                                   "Item ITavrelVectorMap.Layers()"}));
    link->fails = "QueryInterface";
    try {
        map->QueryVectorMap();
        FAIL() << "no refusal";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), hr::kNoInterface);
    }
}

// GetVertexAndCount sends both calls through CallTogether in that order; UpdateVertexUnawaited
// goes through SendUnawaited and gets no results.
TEST_F(HostLinkTest, OverlappedVertexCallsGoThroughTheLinkInOrder) {
    auto part = Part();
    const auto both = part->GetVertexAndCount(5);
    // Extra is the 'd' result 0.5, and count is the 'i' result 7.
    EXPECT_EQ(both.vertex.Extra, 0.5);
    EXPECT_EQ(both.count, 7);
    part->UpdateVertexUnawaited(5, 1, 2, 3);
    EXPECT_EQ(link->log, (std::vector<std::string>{
                             "together:",
                             "Item ITavrelContourPart.GetVertex(5)",
                             "Item ITavrelContourPart.VertexCount()",
                             "unawaited Item ITavrelContourPart.UpdateVertex(5,1.00,2.00,3.00)",
                         }));
}

// By default the calls go one by one, and the first failure stops them.
TEST_F(HostLinkTest, TogetherByDefaultStopsAtTheFirstFailure) {
    auto part = Part();
    link->fails = "GetVertex";
    EXPECT_THROW(part->GetVertexAndCount(0), HostError);
    // VertexCount never appears: the failure of GetVertex ended the group.
    EXPECT_EQ(link->log, (std::vector<std::string>{"together:", "Item ITavrelContourPart.GetVertex(0)"}));
}

}  // namespace
}  // namespace tavrel
