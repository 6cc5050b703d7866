// The client against gishost over a private session bus.
#include <gtest/gtest.h>

#include <QDBusObjectPath>
#include <QXmlStreamReader>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "gishost/serve/MapCrs.h"
#include "gishost/store/Store.h"
#include "host/dbus/DbusHost.h"
#include "hostmodel/model/Model.h"
#include "testing/BusHarness.h"
#include "testing/Fixture.h"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using fixture::Walk;
using gishost::Store;
using harness::Control;
using harness::Gishost;
using harness::TempDir;

using fixture::Bits;
using fixture::Failure;

// Checks that attaching fails by returning nullptr rather than throwing. The first connection
// points at a bus address that cannot exist. The next two lines use the session bus with no host
// registered on it. The ASSERT makes sure the final nullptr means "no host" and not a host left
// running by another test.
TEST(Attach, EmptyWithoutBusOrHost) {
    auto nobus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "nobus");
    EXPECT_EQ(AttachToHostOn(nobus), nullptr);
    ASSERT_FALSE(harness::HostOnBus());
    EXPECT_EQ(AttachToHost(), nullptr);
}

// Each test gets a fresh temporary directory, a database holding fixture::Small, a gishost process
// serving that file, and an application proxy attached to it over the bus.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary Store lives only until the end of this statement, so it is gone before the
        // host is started on the same file.
        Store(db).Replace(fixture::Small());
        host = std::make_unique<Gishost>(db);
        // AttachToHost gives nullptr when no host answers; the ASSERT ends the test there instead
        // of letting later calls dereference a null proxy.
        app = AttachToHost();
        ASSERT_NE(app, nullptr);
    }
    // The call timeout is set through a free function, not through the fixture, so it is put back
    // to 20000 here. The timeout test lowers it to 300, and that value would otherwise carry over
    // into the tests after it.
    void TearDown() override { SetHostCallTimeout(20000); }
    // Walks from the application to the active database, the object by id, shape number `shape`
    // and contour part number `part`. Each step is a bus call; an unknown id or index raises
    // HostError, as the error cases below show.
    std::shared_ptr<ITavrelContourPart> PartOf(const std::string& id, int shape, int part) {
        return app->ActiveDb()->MapObjects()->GetObject(id)->Shapes()->Item(shape)->Contour()->Item(part);
    }

    // `dir` is declared before `db` because members initialise in declaration order and `db` is
    // built from `dir`. Members are destroyed in reverse order, so `app` and `host` go before
    // `dir`.
    TempDir dir;
    std::string db = dir / "host.sqlite";
    std::unique_ptr<Gishost> host;
    std::shared_ptr<ITavrelApplication> app;
};

// Builds the same dataset in-process and compares its full textual walk with the walk over the
// bus. The find check proves the walk reached at least one refusal, so error paths are compared as
// well as values.
TEST_F(BusTest, EveryReadGivesWhatTheModelGives) {
    hostmodel::Host local(fixture::Small());
    local.KnowLayerCrs(gishost::MapAxialMeridian);  // as gishost does
    const std::string expected = Walk(*local.Application()).All();
    EXPECT_EQ(Walk(*app).All(), expected);
    EXPECT_NE(expected.find("Interface not supported"), std::string::npos);
}

// Writes -0.0, a NaN and the smallest subnormal into vertex 1 of A. Bits compares raw 64-bit
// patterns, because == cannot tell -0.0 from 0.0 and a NaN never equals itself. Only A's change is
// committed: B's update comes after CommitChanges, so the saved file must still show B's first X
// as 150.
TEST_F(BusTest, UpdatesBitForBitCommitsAndLosesTheRest) {
    const double nan = std::bit_cast<double>(std::uint64_t{0x7ff4000000000abc});
    auto a = PartOf("A", 0, 0);
    a->UpdateVertex(1, -0.0, nan, 5e-324);
    Vertex seen = a->GetVertex(1);
    EXPECT_EQ(Bits(seen.X), Bits(-0.0));
    EXPECT_EQ(Bits(seen.Y), Bits(nan));
    EXPECT_EQ(Bits(seen.Extra), Bits(5e-324));
    // Vertex 0's Extra still reads 1.0, which shows that the update touched only index 1.
    EXPECT_EQ(Bits(a->GetVertex(0).Extra), Bits(1.0));
    // An attribute read must also keep the sign of -0.0, not only the vertex reads.
    EXPECT_EQ(Bits(app->ActiveDb()->MapObjects()->GetObject("A")->Number2()), Bits(-0.0));
    app->ActiveDb()->MapObjects()->CommitChanges();
    PartOf("B", 0, 0)->UpdateVertex(0, 1, 2, 3);  // never committed
    // Stop must report 0 even while B's update is still pending; the Load below then shows that
    // the pending update was not saved.
    EXPECT_EQ(host->Stop(), 0);

    // Reads the file directly once the host has stopped. In this fixture, roads[0] is object A and
    // roads[1] is object B.
    auto data = Store(db).Load();
    auto& roads = data.projects[0].maps[0].layers[0].objects;
    Vertex saved = roads[0].shapes[0].parts[0].vertices[1];
    EXPECT_EQ(Bits(saved.X), Bits(-0.0));
    EXPECT_EQ(Bits(saved.Y), Bits(nan));
    EXPECT_EQ(Bits(saved.Extra), Bits(5e-324));
    EXPECT_EQ(roads[1].shapes[0].parts[0].vertices[0].X, 150);
}

// Each case either injects a failure into the next Count call, when `description` is set, or
// provokes one of the host's own errors. Together the expected messages show the rules. Trailing
// dots and whitespace are stripped but inner stops are kept. An empty or all-junk description is
// replaced by a text for the code, and a code with no known text becomes "OLE error" followed by
// its hex.
TEST_F(BusTest, ErrorsFollowTheMessageRules) {
    struct Case {
        const char* name;
        std::uint32_t code;
        const char* description;  // injected; nullptr: the host's own error
        std::function<void()> call;
        const char* message;
    };
    auto selection = app->Selection();
    auto objects = app->ActiveDb()->MapObjects();
    auto maps = app->ActiveDb()->MapProjects()->Item(0)->Maps();
    const Case cases[] = {
        {"trailing junk", 0x80004005, "Disk full. . \r\n\t ", [&] { selection->Count(); }, "Disk full"},
        {"inner stops kept", 0x80004005, "v. 1.2 failed.", [&] { selection->Count(); }, "v. 1.2 failed"},
        {"Cyrillic", 0x80004005, "Нет доступа.\n", [&] { selection->Count(); }, "Нет доступа"},
        {"no description", 0x80070057, "", [&] { selection->Count(); }, "The parameter is incorrect"},
        {"only junk", 0x8002000B, " .\r\n", [&] { selection->Count(); }, "Invalid index"},
        {"unknown code", 0x80041234, "", [&] { selection->Count(); }, "OLE error 80041234"},
        {"unknown object", hr::kInvalidArg, nullptr, [&] { objects->GetObject("nope"); }, "Unknown object ID 'nope'"},
        {"index", hr::kBadIndex, nullptr, [&] { maps->Item(7); }, "Index 7 is out of range of the maps (count 3)"},
        {"vertex", hr::kBadIndex, nullptr, [&] { PartOf("B", 0, 0)->UpdateVertex(2, 0, 0, 0); },
         "Vertex index 2 is past the end of the part (2 vertices)"},
        {"filter", hr::kInvalidArg, nullptr, [&] { objects->QueryByLayers(",L1"); }, "Malformed layer filter ',L1'"},
        {"interface", hr::kNoInterface, nullptr, [&] { maps->Item(1)->QueryVectorMap(); }, "Interface not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count of 1 makes the fault fire on the first ITavrelSelection.Count after injection.
        // Faults count calls per operation, as FaultsHitTheNthCallOfAnOperation shows.
        if (c.description) Control("FailCall", {"ITavrelSelection.Count", qulonglong(1), c.code, c.description});
        // Failure runs the call and hands back the HostError it raised, so both the code and the
        // text can be checked.
        HostError e = Failure(c.call);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.what(), c.message);
        // Faults are cleared after every case so the next case starts from a host with nothing
        // injected.
        Control("ClearFaults");
    }
    // Even after every failing call above, including UpdateVertex at index 2 on B's two-vertex
    // part, B's vertex 1 still reads 400.
    EXPECT_EQ(PartOf("B", 0, 0)->GetVertex(1).X, 400);  // nothing half-changed
}

// A layer's axial meridian comes from its map's CRS: stated for SK-42
// Gauss–Krüger, not known without a CRS, refused for any other, naming it.
// An object gives the layer the walk gives.
TEST_F(BusTest, ALayerTellsItsMapsAxialMeridianOrWhyNot) {
    // Stops the fixture's host so that Replace does not rewrite a file a running host is using. A
    // new host is started once the new content is in.
    host.reset();
    hostmodel::Dataset d = fixture::Small();
    auto& maps = d.projects[0].maps;
    // The first map carries the CRS that the checks below expect to give 63.0.
    maps[0].source = hostmodel::MapSource{"roads.shp", "ESRI Shapefile", "EPSG:28411", 11500000.0};
    // The second map gets a known but unsupported CRS; its refusal must name it ("WGS 84").
    maps[1].source = hostmodel::MapSource{"gauge.gpkg", "GPKG", "EPSG:4326", std::nullopt};
    // The Small fixture refuses the vector interface on this map, so it is switched on here to let
    // QueryVectorMap reach its layer.
    maps[1].vectorInterface = true;
    // A WKT text that GDAL cannot parse leads to the refusal "no CRS GDAL knows".
    d.projects[1].maps[0].source = hostmodel::MapSource{"x.gpkg", "GPKG", "PROJCS[\"СК-42 / зона 10\"]", std::nullopt};
    // A new map "Bare" with an empty source is expected to give kNotImpl rather than kFail.
    d.projects[1].AddMap("Bare").AddLayer("L4", "голая");
    d.projects[1].maps[1].source = hostmodel::MapSource{"", "", "", std::nullopt};
    Store(db).Replace(d);
    host = std::make_unique<Gishost>(db);
    app = AttachToHost();
    auto projects = app->ActiveDb()->MapProjects();
    // Returns the first layer of map m in project p, reached through QueryVectorMap.
    auto layer = [&](int p, int m) { return projects->Item(p)->Maps()->Item(m)->QueryVectorMap()->Layers()->Item(0); };
    auto object = app->ActiveDb()->MapObjects()->GetObject("A");

    EXPECT_EQ(layer(0, 0)->AxialMeridian(), 63.0);
    // Object A's layer is L1, the same layer that layer(0, 0) reaches, so both paths must agree on
    // 63.0.
    EXPECT_EQ(object->Layer()->ID(), "L1");
    EXPECT_EQ(object->Layer()->AxialMeridian(), 63.0);
    const struct {
        int project, map;
        std::uint32_t code;
        const char* message;
    } refusals[] = {
        {0, 1, hr::kFail, "WGS 84"},
        {1, 0, hr::kFail, "its CRS as the host keeps it is no CRS GDAL knows"},
        {1, 1, hr::kNotImpl, "The map 'Bare' has no CRS the host knows"},
    };
    // Each refusal checks the code exactly but only requires the message to contain the listed
    // text.
    for (const auto& r : refusals) {
        const HostError e = Failure([&] { layer(r.project, r.map)->AxialMeridian(); });
        EXPECT_EQ(e.code(), r.code) << r.message;
        EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
}

// The log records operation names in the order the host served them. L2 holds a single object in
// this fixture, so the loop runs once. The log reads: EOF (false), ObjectID, GetObject, Text1,
// MoveNext, then EOF (true).
TEST_F(BusTest, CallLogListsEveryOperationInOrder) {
    auto objects = app->ActiveDb()->MapObjects();
    Control("StartCallLog");
    auto query = objects->QueryByLayers("L2");
    while (!query->Eof()) {
        objects->GetObject(query->ObjectID())->Text1();
        query->MoveNext();
    }
    EXPECT_EQ(Control("CallLog").arguments().at(0).toStringList(),
              (QStringList{"ITavrelMapObjects.QueryByLayers", "ITavrelObjectQuery.EOF", "ITavrelObjectQuery.ObjectID",
                           "ITavrelMapObjects.GetObject", "ITavrelMapObject.Text1", "ITavrelObjectQuery.MoveNext",
                           "ITavrelObjectQuery.EOF"}));
}

// The fault counts only GetVertex calls, so VertexCount does not advance it. The third GetVertex
// fails with "third read", and the repeated GetVertex(2) then succeeds, which shows the fault
// fires once.
TEST_F(BusTest, FaultsHitTheNthCallOfAnOperation) {
    Control("FailCall", {"GetVertex", qulonglong(3), uint(0x80004005), "third read"});
    auto part = PartOf("A", 0, 0);
    part->GetVertex(0);
    part->VertexCount();
    part->GetVertex(1);
    EXPECT_STREQ(Failure([&] { part->GetVertex(2); }).what(), "third read");
    EXPECT_EQ(Bits(part->GetVertex(2).Extra), Bits(-0.0));
}

// The host exits as soon as it receives the first UpdateVertex. The client must see kDisconnected
// well within 5 s rather than waiting out the 20000 ms timeout. Later calls fail the same way,
// Wait reports 3, and no host is left to attach to.
TEST_F(BusTest, HostExitingDuringACallRaisesAndNeverHangs) {
    auto part = PartOf("A", 0, 0);
    Control("ExitAtCall", {"UpdateVertex", qulonglong(1)});
    auto start = std::chrono::steady_clock::now();
    HostError e = Failure([&] { part->UpdateVertex(0, 1, 2, 3); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(e.code(), hr::kDisconnected);
    EXPECT_GT(std::string(e.what()).size(), 0u);
    HostError gone = Failure([&] { part->VertexCount(); });
    EXPECT_EQ(gone.code(), hr::kDisconnected);
    EXPECT_EQ(host->Wait(), 3);
    EXPECT_EQ(AttachToHost(), nullptr);
}

// SIGSTOP freezes the host, so it neither answers nor leaves the bus, and only the 300 ms timeout
// can end the call. SIGCONT lets the process run again so the fixture can stop it.
TEST_F(BusTest, AHostThatDoesNotAnswerTimesOut) {
    auto selection = app->Selection();
    SetHostCallTimeout(300);
    ::kill(host->pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    HostError e = Failure([&] { selection->Count(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_GT(std::string(e.what()).size(), 0u);
    ::kill(host->pid(), SIGCONT);
}

// `live` is the host's count of open cursors. `kept` holds one. The QueryInRect cursor is released
// through reset, and the unnamed L2 cursor is released when its temporary proxy dies at the end of
// its statement. WaitFor is used because these releases reach the host later.
TEST_F(BusTest, CursorsAreReleasedByTheirProxyOrTheirClientLeaving) {
    auto live = [] { return Control("LiveQueries").arguments().at(0).toUInt(); };
    auto objects = app->ActiveDb()->MapObjects();
    auto kept = objects->QueryByLayers("L1");
    objects->QueryInRect("L1", 0, 1, 0, 1, kTrue).reset();
    objects->QueryByLayers("L2");
    EXPECT_TRUE(harness::WaitFor([&] { return live() == 1; }, 2s)) << live();

    {  // a client that leaves the bus without releasing its cursor
        // A raw call from a second connection opens a cursor with no proxy to release it. Only
        // that connection leaving the bus can free it.
        auto other = harness::ConnectAs("other");
        auto call = QDBusMessage::createMethodCall(kHostServiceName, "/h/objs", "org.tavrel.ITavrelMapObjects",
                                                   "QueryByLayers");
        call.setArguments({"L1"});
        ASSERT_EQ(other.call(call).type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(live(), 2u);
    }
    // Leaving the bus frees the stranger's cursor, while `kept` still reads its first object, A.
    QDBusConnection::disconnectFromBus("other");
    EXPECT_TRUE(harness::WaitFor([&] { return live() == 1; }, 2s));
    EXPECT_EQ(kept->ObjectID(), "A");
}

// Asks the host how many vertex updates are waiting for a commit, counted over all clients.
unsigned PendingVertices() { return Control("PendingVertices").arguments().at(0).toUInt(); }

// A tool that leaves mid-shape: what it committed stays, its half-done shape
// goes back before anyone commits it, and another client's changes stay.
TEST_F(BusTest, AClientLeavingDropsWhatItDidNotCommit) {
    const Vertex before = PartOf("A", 0, 0)->GetVertex(1);
    {
        auto other = AttachToHostOn(harness::ConnectAs("writer"));
        ASSERT_NE(other, nullptr);
        auto objects = other->ActiveDb()->MapObjects();
        auto shapes = objects->GetObject("A")->Shapes();
        auto first = shapes->Item(0)->Contour()->Item(0);
        first->UpdateVertex(0, 7, 7, 7);
        objects->CommitChanges();
        // PartOf goes through the fixture's `app`, not `other`, so this pending change belongs to
        // the client that stays.
        PartOf("B", 0, 0)->UpdateVertex(0, 1, 2, 3);  // this client's own, pending
        first->UpdateVertex(1, 8, 8, 8);
        shapes->Item(1)->Contour()->Item(0)->UpdateVertex(0, 9, 9, 9);
        EXPECT_EQ(PendingVertices(), 3u);
    }
    // The block only dropped the proxies. Disconnecting the named connection is what makes the
    // host see the writer leave.
    QDBusConnection::disconnectFromBus("writer");
    EXPECT_TRUE(harness::WaitFor([] { return PendingVertices() == 1; }, 5s)) << PendingVertices();

    auto a = PartOf("A", 0, 0);
    EXPECT_EQ(a->GetVertex(0).X, 7);
    const Vertex after = a->GetVertex(1);
    EXPECT_EQ(Bits(after.X), Bits(before.X));
    EXPECT_EQ(Bits(after.Extra), Bits(before.Extra));  // a NaN with a payload: bit for bit
    EXPECT_EQ(PartOf("A", 1, 0)->GetVertex(0).X, 200);
    app->ActiveDb()->MapObjects()->CommitChanges();
    EXPECT_EQ(host->Stop(), 0);

    auto data = Store(db).Load();
    const auto& roads = data.projects[0].maps[0].layers[0].objects;
    EXPECT_EQ(roads[0].shapes[0].parts[0].vertices[0].X, 7);
    EXPECT_EQ(roads[0].shapes[0].parts[0].vertices[1].X, 110);
    EXPECT_EQ(roads[0].shapes[1].parts[0].vertices[0].X, 200);
    EXPECT_EQ(roads[1].shapes[0].parts[0].vertices[0].X, 1);
}

// The client is gone before the host serves its write: it is still dropped.
TEST_F(BusTest, AWriteFromAClientAlreadyGoneIsDropped) {
    auto part = PartOf("A", 0, 0);  // /h/obj/0/s/0/c/0
    Control("StartCallLog");
    ::kill(host->pid(), SIGSTOP);
    const auto sent =
        harness::RunCommand(std::string("dbus-send --session --type=method_call --dest=") + kHostServiceName +
                            " /h/obj/0/s/0/c/0 org.tavrel.ITavrelContourPart.UpdateVertex int32:2"
                            " double:9 double:9 double:9");
    ::kill(host->pid(), SIGCONT);
    ASSERT_EQ(sent.status, 0);
    EXPECT_EQ(Control("CallLog").arguments().at(0).toStringList(), QStringList{"ITavrelContourPart.UpdateVertex"});
    EXPECT_TRUE(harness::WaitFor([] { return PendingVertices() == 0; }, 5s));
    EXPECT_EQ(part->GetVertex(2).X, 120);
}

// Sends a raw method call on the given connection and blocks for the reply or error message. This
// lets a test act as another client or call members no proxy exposes.
QDBusMessage CallOn(QDBusConnection bus, const QString& path, const QString& iface, const char* member,
                    const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kHostServiceName, path, iface, member);
    call.setArguments(args);
    return bus.call(call);
}

// The cursor's path comes from the object path in the reply. A stranger gets the same access error
// for every member, Introspect included. Its calls neither move nor release the cursor: ObjectID
// is still "A" and one cursor stays live until the owner releases it.
TEST_F(BusTest, ACursorAnswersOnlyTheClientThatOpenedIt) {
    const QString query = "org.tavrel.ITavrelObjectQuery";
    app->ActiveDb()->MapObjects();  // publishes /h/objs
    const QDBusMessage opened =
        CallOn(QDBusConnection::sessionBus(), "/h/objs", "org.tavrel.ITavrelMapObjects", "QueryByLayers", {"L1"});
    ASSERT_EQ(opened.type(), QDBusMessage::ReplyMessage) << opened.errorMessage().toStdString();
    const QString path = opened.arguments().at(0).value<QDBusObjectPath>().path();
    {
        auto stranger = harness::ConnectAs("stranger");
        struct Row {
            const char* member;
            const char* iface;
        };
        for (const Row& row : {Row{"EOF", nullptr}, Row{"ObjectID", nullptr}, Row{"MoveNext", nullptr},
                               Row{"Release", nullptr}, Row{"Introspect", "org.freedesktop.DBus.Introspectable"}}) {
            SCOPED_TRACE(row.member);
            const QDBusMessage reply = CallOn(stranger, path, row.iface ? row.iface : query, row.member);
            EXPECT_EQ(reply.errorName(), "org.tavrel.Error.E80070005");
            EXPECT_EQ(reply.errorMessage(), "The query " + path + " belongs to another client");
        }
    }
    QDBusConnection::disconnectFromBus("stranger");
    auto mine = [&](const char* member) { return CallOn(QDBusConnection::sessionBus(), path, query, member); };
    EXPECT_EQ(mine("ObjectID").arguments().value(0).toString(), "A");  // neither moved nor released
    EXPECT_EQ(Control("LiveQueries").arguments().at(0).toUInt(), 1u);
    EXPECT_EQ(mine("Release").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(Control("LiveQueries").arguments().at(0).toUInt(), 0u);
}

// What Introspect says of a path: "interface.method" → "in>out", and children.
struct Described {
    std::map<QString, QString> methods;
    std::set<QString> interfaces;
    std::set<QString> children;
};

// Parses the Introspect XML. Only start elements matter. The first node element is the path
// itself, and every later node element is recorded as a child by name.
Described Introspect(const QString& path) {
    const QDBusMessage reply =
        CallOn(QDBusConnection::sessionBus(), path, "org.freedesktop.DBus.Introspectable", "Introspect");
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw std::runtime_error("Introspect " + path.toStdString() + ": " + reply.errorMessage().toStdString());
    Described d;
    QXmlStreamReader xml(reply.arguments().at(0).toString());
    QString iface, method;
    int depth = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        const auto name = xml.name();
        const auto attrs = xml.attributes();
        if (name == QLatin1String("node") && ++depth > 1) d.children.insert(attrs.value("name").toString());
        // The current interface name is kept so that the method elements that follow are keyed
        // under it.
        if (name == QLatin1String("interface")) d.interfaces.insert(iface = attrs.value("name").toString());
        // Each method starts as ">" so that input types can be inserted before the marker and
        // output types appended after it.
        if (name == QLatin1String("method")) d.methods[method = iface + '.' + attrs.value("name").toString()] = ">";
        if (name == QLatin1String("arg")) {
            QString& sig = d.methods[method];
            // Any arg whose direction is not "out" counts as input. Inserting at the marker keeps
            // inputs in order: i, d, d, d gives "iddd>".
            if (attrs.value("direction") == QLatin1String("out"))
                sig += attrs.value("type");
            else
                sig.insert(sig.indexOf('>'), attrs.value("type"));
        }
    }
    // atEnd is also true after a parse error, so the error is checked separately once the loop
    // ends.
    if (xml.hasError()) throw std::runtime_error("Introspect " + path.toStdString() + ": bad XML");
    return d;
}

// The test first touches a part, two maps and a cursor so that their paths are published before
// they are introspected. Each row gives the exact set of non-standard interfaces, a few methods
// with their signatures, and the exact set of children. The cursor opened above is expected at
// /h/q/1.
TEST_F(BusTest, IntrospectionListsInterfacesMethodsAndChildren) {
    PartOf("A", 0, 0);
    auto maps = app->ActiveDb()->MapProjects()->Item(0)->Maps();
    maps->Item(0);
    maps->Item(1);
    auto cursor = app->ActiveDb()->MapObjects()->QueryByLayers("L1");
    using Set = std::set<QString>;
    struct Row {
        const char* path;
        const char* why;
        Set interfaces;  // ours, beside the standard ones
        std::map<QString, QString> methods;
        Set children;
    };
    const QString t = "org.tavrel.";
    // clang-format off
    const Row rows[] = {
        {"/", "Qt's own root lists the two registrations", {}, {}, {"control", "h"}},
        {"/h", "a path with no object of its own; cursors are not listed",
         {}, {}, {"app", "db", "map", "obj", "objs", "prj", "prjs"}},
        {"/h/app", "the application", {t + "ITavrelApplication"},
         {{t + "ITavrelApplication.ActiveDb", ">o"}}, {}},
        {"/h/obj/0/s/0/c/0", "a part: in and out arguments",
         {t + "ITavrelContourPart"},
         {{t + "ITavrelContourPart.GetVertex", "i>ddd"}, {t + "ITavrelContourPart.UpdateVertex", "iddd>"},
          {t + "ITavrelContourPart.VertexCount", ">i"}}, {}},
        {"/h/obj/0", "an object and the paths below it", {t + "ITavrelMapObject"},
         {{t + "ITavrelMapObject.Number1", ">d"}}, {"s", "shapes"}},
        {"/h/map/0/0", "a vector map implements two interfaces", {t + "ITavrelMap", t + "ITavrelVectorMap"},
         {{t + "ITavrelMap.QueryInterface", "s>b"}, {t + "ITavrelVectorMap.Layers", ">o"}}, {}},
        {"/h/map/0/1", "a map that refuses the vector interface", {t + "ITavrelMap"}, {}, {}},
        {"/h/objs", "the object store", {t + "ITavrelMapObjects"},
         {{t + "ITavrelMapObjects.QueryInRect", "sddddn>o"}}, {}},
        {"/h/q/1", "the caller's own cursor", {t + "ITavrelObjectQuery"},
         {{t + "ITavrelObjectQuery.Release", ">"}, {t + "ITavrelObjectQuery.EOF", ">n"}}, {}},
        {"/control", "the control methods", {t + "Control"},
         {{t + "Control.SetView", "iiiiddd>"}, {t + "Control.CallLog", ">as"}, {t + "Control.SetSelection", "as>"},
          {t + "Control.PendingVertices", ">u"}}, {}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + ": " + row.why);
        const Described d = Introspect(row.path);
        // Interfaces under org.freedesktop.DBus. are left out so the rows list only the host's
        // own; Introspectable is still required on every path.
        Set ours;
        for (const QString& name : d.interfaces)
            if (!name.startsWith("org.freedesktop.DBus.")) ours.insert(name);
        EXPECT_EQ(ours, row.interfaces);
        EXPECT_TRUE(d.interfaces.count("org.freedesktop.DBus.Introspectable"));
        for (const auto& [method, signature] : row.methods)
            EXPECT_EQ(d.methods.at(method), signature) << method.toStdString();
        EXPECT_EQ(d.children, row.children);
    }
}

// What users and scripts reach for: busctl and gdbus on the same bus.
TEST_F(BusTest, TheUsualToolsIntrospectTheHost) {
    // `command -v` exits non-zero when a tool is not installed; the test is skipped then rather
    // than failed.
    if (harness::RunCommand("command -v busctl && command -v gdbus").status != 0) GTEST_SKIP() << "no busctl or gdbus";
    PartOf("A", 0, 0);
    const std::string name = kHostServiceName;
    struct Row {
        const char* why;
        std::string command;
        std::vector<std::string> shown;
    };
    const Row rows[] = {
        {"a part's methods with their types",
         "busctl --user --no-pager introspect " + name + " /h/obj/0/s/0/c/0",
         {"org.tavrel.ITavrelContourPart", ".GetVertex", "ddd", ".UpdateVertex", "iddd"}},
        {"the whole tree of published objects",
         "busctl --user --no-pager tree " + name,
         {"/control", "/h/app", "/h/obj/0/s/0/c/0"}},
        {"the control interface",
         "gdbus introspect --session --dest " + name + " --object-path /control",
         {"interface org.tavrel.Control", "SetView(", "LiveQueries("}},
    };
    // For each tool, only listed substrings are required, not the whole output.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // stderr is merged into the output so that a failed run shows the tool's own message.
        const auto ran = harness::RunCommand(row.command + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.out;
        for (const std::string& text : row.shown)
            EXPECT_NE(ran.out.find(text), std::string::npos) << text << "\n" << ran.out;
    }
}

// SetView with device right 301 and scale 0.5 is expected to give world X = 5000 − 202 × 0.5 =
// 4899 and Y = −700 + 1 × 0.5 = −699.5 at the view's left and bottom corner.
TEST_F(BusTest, ControlSetsSelectionVisibilityAndView) {
    Control("SetSelection", {QStringList{"D"}});
    Control("SetEntryVisible", {1, true});
    Control("SetView", {1, 2, 301, 202, 5000.0, -700.0, 0.5});
    EXPECT_EQ(app->Selection()->Count(), 1);
    EXPECT_EQ(app->Selection()->IDs(0), "D");
    EXPECT_EQ(app->ActiveProject()->MapEntries()->Item(1)->Visible(), kTrue);
    auto view = app->MainWindow()->MapWindow()->MapView();
    EXPECT_EQ(view->DeviceRight(), 301);
    WorldPoint p = view->DeviceToWorld(view->DeviceLeft(), view->DeviceBottom());
    EXPECT_EQ(p.X, 5000.0 - 202 * 0.5);
    EXPECT_EQ(p.Y, -700.0 + 1 * 0.5);
    // Index 5 is past the map entries, and Control raises std::runtime_error for the host's error
    // reply.
    EXPECT_THROW(Control("SetEntryVisible", {5, true}), std::runtime_error);
    // The selection set through Control must be in the file once the host stops.
    host->Stop();
    EXPECT_EQ(Store(db).Load().selection, std::vector<std::string>{"D"});
}

// The host is started on a file that does not exist yet. After a stop by SIGINT, the file must
// hold what SampleDataset holds, compared through full walks.
TEST(Gishost, CreatesTheSampleServesAndStopsCleanly) {
    TempDir dir;
    const std::string db = dir / "new.sqlite";
    Gishost host(db);
    auto app = AttachToHost();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Selection()->Count(), 1);
    EXPECT_EQ(host.Stop(SIGINT), 0);
    hostmodel::Host sample(hostmodel::SampleDataset());
    hostmodel::Host saved(std::make_unique<Store>(db));
    EXPECT_EQ(Walk(*saved.Application()).All(), Walk(*sample.Application()).All());
}

// The window's canvas is the view: its own size, centred where the stored
// view was centred, at the stored scale.
TEST(Gishost, ServesWithItsWindowOpen) {
    TempDir dir;
    const std::string db = dir / "windowed.sqlite";
    Store(db).Replace(fixture::Small());  // view 100 × 50 at 2 m, centre X 950, Y −400
    Gishost host(db, harness::Screen::kWindow);
    auto app = AttachToHost();
    ASSERT_NE(app, nullptr);
    auto view = app->MainWindow()->MapWindow()->MapView();
    const int right = view->DeviceRight(), bottom = view->DeviceBottom();
    EXPECT_GT(right, 100);
    EXPECT_GT(bottom, 50);
    const WorldPoint centre = view->DeviceToWorld(right / 2, bottom / 2);
    EXPECT_NEAR(centre.X, 950, 2);
    EXPECT_NEAR(centre.Y, -400, 2);
    Control("SetSelection", {QStringList{"A"}});
    EXPECT_EQ(app->Selection()->IDs(0), "A");

    // Bounds at the top of int32: the window takes their middle, no overflow.
    constexpr int kMax = std::numeric_limits<int>::max();
    // The bounds give centres kMax − 300 and kMax − 200; adding two of these bounds would overflow
    // int32. At scale 1 and origin 0, the window's middle must map to X = −(kMax − 200) and Y =
    // kMax − 300.
    Control("SetView", {kMax - 600, kMax - 400, kMax, kMax, 0.0, 0.0, 1.0});
    // Polls until the window has taken the new view, which shows as DeviceLeft being 0 on the
    // window's own canvas.
    EXPECT_TRUE(harness::WaitFor([&] { return view->DeviceLeft() == 0; }));
    const WorldPoint middle = view->DeviceToWorld(view->DeviceRight() / 2, view->DeviceBottom() / 2);
    EXPECT_NEAR(middle.X, -(kMax - 200.0), 1);
    EXPECT_NEAR(middle.Y, kMax - 300.0, 1);
    EXPECT_EQ(host.Stop(), 0);
}

// Reads the whole file in binary mode so that the two exports are compared byte for byte.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// In the sample pass `first` is removed and never filled, so the first export runs on a file that
// does not exist. Each pass imports into an empty `second` and exports again. Both the JSON bytes
// and the walks of the two databases must match.
TEST(Gishost, ImportThenExportGivesTheSameFile) {
    TempDir dir;
    for (bool sample : {true, false}) {
        SCOPED_TRACE(sample ? "sample" : "small fixture");
        const std::string first = dir / "first.sqlite", second = dir / "second.sqlite";
        // The same file names are reused on both passes, so what the previous pass left is removed
        // first.
        std::filesystem::remove(first);
        std::filesystem::remove(second);
        if (!sample) Store(first).Replace(fixture::Small());
        ASSERT_EQ(Gishost::Run({"--db", first, "--export", dir / "a.json"}), 0);
        ASSERT_EQ(Gishost::Run({"--db", second, "--import", dir / "a.json"}), 0);
        ASSERT_EQ(Gishost::Run({"--db", second, "--export", dir / "b.json"}), 0);
        EXPECT_EQ(Slurp(dir / "a.json"), Slurp(dir / "b.json"));
        hostmodel::Host a(std::make_unique<Store>(first)), b(std::make_unique<Store>(second));
        EXPECT_EQ(Walk(*a.Application()).All(), Walk(*b.Application()).All());
    }
}

// Each failure must exit with 1 and leave the database as it was; a missing value after --db exits
// with 2. An import into a database that does not exist must not create the file. The final walk
// proves `db` still matches Small.
TEST(Gishost, BadInputChangesNothing) {
    TempDir dir;
    const std::string db = dir / "kept.sqlite", bad = dir / "bad.json";
    Store(db).Replace(fixture::Small());
    std::ofstream(bad) << R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m"}]}]})";
    EXPECT_EQ(Gishost::Run({"--db", db, "--import", bad}), 1);
    EXPECT_EQ(Gishost::Run({"--db", dir / "never.sqlite", "--import", bad}), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "never.sqlite"));
    EXPECT_EQ(Gishost::Run({"--db", db, "--import", dir / "missing.json"}), 1);
    EXPECT_EQ(Gishost::Run({"--db", db, "--export", dir / "no/such/dir.json"}), 1);
    EXPECT_EQ(Gishost::Run({"--db", bad, "--export", dir / "x.json"}), 1);  // not a database
    EXPECT_EQ(Gishost::Run({"--db"}), 2);
    hostmodel::Host kept(std::make_unique<Store>(db)), small(fixture::Small());
    EXPECT_EQ(Walk(*kept.Application()).All(), Walk(*small.Application()).All());
}

}  // namespace
