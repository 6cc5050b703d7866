// The client against gishost over a private session bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "BusHarness.h"
#include "DbusHost.h"
#include "Fixture.h"
#include "Model.h"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using fixture::Walk;
using gishost::Store;
using harness::Control;
using harness::Gishost;

using fixture::Bits;
using fixture::Failure;

// Creates a directory for this process, wiped when it is built and again when it is destroyed.
// operator/ gives the path string of a name inside it.
class TempDir {
public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("gishost_test_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A connection to a bus that does not exist yields no application. With no host registered on the
// session bus, AttachToHost yields none either.
TEST(Attach, EmptyWithoutBusOrHost) {
    auto nobus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "nobus");
    EXPECT_EQ(AttachToHostOn(nobus), nullptr);
    ASSERT_FALSE(harness::HostOnBus());
    EXPECT_EQ(AttachToHost(), nullptr);
}

// SetUp writes the small fixture, starts a gishost process on it and attaches over the bus.
// TearDown puts back the 20000 timeout, because a test may lower it and the setting outlives the
// test.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        Store(db).Replace(fixture::Small());
        host = std::make_unique<Gishost>(db);
        app = AttachToHost();
        ASSERT_NE(app, nullptr);
    }
    void TearDown() override { SetHostCallTimeout(20000); }
    std::shared_ptr<ITavrelContourPart> PartOf(const std::string& id, int shape, int part) {
        return app->ActiveDb()->MapObjects()->GetObject(id)->Shapes()->Item(shape)->Contour()->Item(part);
    }

    // Members are built in declaration order, so dir exists before db takes a path in it. They are
    // destroyed in reverse, so the host stops before the directory is removed.
    TempDir dir;
    std::string db = dir / "host.sqlite";
    std::unique_ptr<Gishost> host;
    std::shared_ptr<ITavrelApplication> app;
};

// The whole walk over the bus must equal the local model's walk, including its "Interface not
// supported" errors, so errors are forwarded as text too.
TEST_F(BusTest, EveryReadGivesWhatTheModelGives) {
    gishost::Host local(fixture::Small());
    const std::string expected = Walk(*local.Application()).All();
    EXPECT_EQ(Walk(*app).All(), expected);
    EXPECT_NE(expected.find("Interface not supported"), std::string::npos);
}

TEST_F(BusTest, UpdatesBitForBitCommitsAndLosesTheRest) {
    const double nan = std::bit_cast<double>(std::uint64_t{0x7ff4000000000abc});
    auto a = PartOf("A", 0, 0);
    a->UpdateVertex(1, -0.0, nan, 5e-324);
    Vertex seen = a->GetVertex(1);
    EXPECT_EQ(Bits(seen.X), Bits(-0.0));
    EXPECT_EQ(Bits(seen.Y), Bits(nan));
    EXPECT_EQ(Bits(seen.Extra), Bits(5e-324));
    // The neighbouring vertex and the object's Number2 keep their exact bits after the edit.
    EXPECT_EQ(Bits(a->GetVertex(0).Extra), Bits(1.0));
    EXPECT_EQ(Bits(app->ActiveDb()->MapObjects()->GetObject("A")->Number2()), Bits(-0.0));
    app->ActiveDb()->MapObjects()->CommitChanges();
    // This edit is never committed, so Stop discards it and B's first vertex stays 150 in the
    // file.
    PartOf("B", 0, 0)->UpdateVertex(0, 1, 2, 3);  // never committed
    EXPECT_EQ(host->Stop(), 0);

    auto data = Store(db).Load();
    auto& roads = data.projects[0].maps[0].layers[0].objects;
    Vertex saved = roads[0].shapes[0].parts[0].vertices[1];
    EXPECT_EQ(Bits(saved.X), Bits(-0.0));
    EXPECT_EQ(Bits(saved.Y), Bits(nan));
    EXPECT_EQ(Bits(saved.Extra), Bits(5e-324));
    EXPECT_EQ(roads[1].shapes[0].parts[0].vertices[0].X, 150);
}

// FailCall makes the first call of ITavrelSelection.Count fail with the given code and
// description. The expected messages show that trailing spaces, stops and line breaks are trimmed
// while inner ones stay. An empty or junk-only description falls back to a text for the code, and
// an unknown code reads "OLE error" with the hex.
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
        // Rows without a description exercise the host's own errors, with no injection.
        if (c.description) Control("FailCall", {"ITavrelSelection.Count", qulonglong(1), c.code, c.description});
        HostError e = Failure(c.call);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.what(), c.message);
        // Clearing faults after each row keeps an unfired injection from hitting the next row.
        Control("ClearFaults");
    }
    // None of the failing calls, the vertex update among them, changed B's data.
    EXPECT_EQ(PartOf("B", 0, 0)->GetVertex(1).X, 400);  // nothing half-changed
}

TEST_F(BusTest, CallLogListsEveryOperationInOrder) {
    auto objects = app->ActiveDb()->MapObjects();
    Control("StartCallLog");
    auto query = objects->QueryByLayers("L2");
    // The log shows one pass through the loop, so the L2 query yields a single object. EOF is
    // logged once more when the loop ends.
    while (!query->Eof()) {
        objects->GetObject(query->ObjectID())->Text1();
        query->MoveNext();
    }
    EXPECT_EQ(Control("CallLog").arguments().at(0).toStringList(),
              (QStringList{"ITavrelMapObjects.QueryByLayers", "ITavrelObjectQuery.EOF", "ITavrelObjectQuery.ObjectID",
                           "ITavrelMapObjects.GetObject", "ITavrelMapObject.Text1", "ITavrelObjectQuery.MoveNext",
                           "ITavrelObjectQuery.EOF"}));
}

TEST_F(BusTest, FaultsHitTheNthCallOfAnOperation) {
    // Faults count calls per operation name. VertexCount does not advance the count, so the third
    // GetVertex fails and the fourth reads the real value.
    Control("FailCall", {"GetVertex", qulonglong(3), uint(0x80004005), "third read"});
    auto part = PartOf("A", 0, 0);
    part->GetVertex(0);
    part->VertexCount();
    part->GetVertex(1);
    EXPECT_STREQ(Failure([&] { part->GetVertex(2); }).what(), "third read");
    EXPECT_EQ(Bits(part->GetVertex(2).Extra), Bits(-0.0));
}

TEST_F(BusTest, HostExitingDuringACallRaisesAndNeverHangs) {
    auto part = PartOf("A", 0, 0);
    // The host exits in the middle of the first UpdateVertex. The call must fail with
    // hr::kDisconnected within 5 s, later calls must fail the same way, the process ends with code
    // 3 and the host has left the bus.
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

TEST_F(BusTest, AHostThatDoesNotAnswerTimesOut) {
    auto selection = app->Selection();
    // With a 300 ms timeout and the host stopped by SIGSTOP, the call must give up well inside 3
    // s. SIGCONT afterwards lets TearDown and the harness stop the host.
    SetHostCallTimeout(300);
    ::kill(host->pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    HostError e = Failure([&] { selection->Count(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_GT(std::string(e.what()).size(), 0u);
    ::kill(host->pid(), SIGCONT);
}

TEST_F(BusTest, CursorsAreReleasedByTheirProxyOrTheirClientLeaving) {
    // The host counts the cursors it holds. Dropping the proxy releases a cursor, whether through
    // an explicit reset or a discarded return value. Release is asynchronous, so the count is
    // polled.
    auto live = [] { return Control("LiveQueries").arguments().at(0).toUInt(); };
    auto objects = app->ActiveDb()->MapObjects();
    auto kept = objects->QueryByLayers("L1");
    objects->QueryInRect("L1", 0, 1, 0, 1, kTrue).reset();
    objects->QueryByLayers("L2");
    EXPECT_TRUE(harness::WaitFor([&] { return live() == 1; }, 2s)) << live();

    {  // a client that leaves the bus without releasing its cursor
        // A raw connection opens a cursor directly over D-Bus. Disconnecting it, with no release,
        // must make the host drop that cursor.
        auto other =
            QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), "other");
        auto call = QDBusMessage::createMethodCall(kHostServiceName, "/h/objs", "org.tavrel.ITavrelMapObjects",
                                                   "QueryByLayers");
        call.setArguments({"L1"});
        ASSERT_EQ(other.call(call).type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(live(), 2u);
    }
    QDBusConnection::disconnectFromBus("other");
    EXPECT_TRUE(harness::WaitFor([&] { return live() == 1; }, 2s));
    EXPECT_EQ(kept->ObjectID(), "A");
}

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
    // DeviceToWorld(1, 202) gives X = 5000 − 202 × 0.5 = 4899 and Y = −700 + 1 × 0.5 = −699.5.
    EXPECT_EQ(p.X, 5000.0 - 202 * 0.5);
    EXPECT_EQ(p.Y, -700.0 + 1 * 0.5);
    EXPECT_THROW(Control("SetEntryVisible", {5, true}), std::runtime_error);
    // Stop makes the host write out the selection that the control call set.
    host->Stop();
    EXPECT_EQ(Store(db).Load().selection, std::vector<std::string>{"D"});
}

// Started on a missing file, the host creates the sample data, serves it, exits with 0 on SIGINT,
// and leaves a file equal to SampleDataset.
TEST(Gishost, CreatesTheSampleServesAndStopsCleanly) {
    TempDir dir;
    const std::string db = dir / "new.sqlite";
    Gishost host(db);
    auto app = AttachToHost();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Selection()->Count(), 1);
    EXPECT_EQ(host.Stop(SIGINT), 0);
    gishost::Host sample(gishost::SampleDataset());
    gishost::Host saved(std::make_unique<Store>(db));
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
    // The canvas is larger than the stored 100×50, yet the centre stays within 2 units of the
    // stored one.
    const int right = view->DeviceRight(), bottom = view->DeviceBottom();
    EXPECT_GT(right, 100);
    EXPECT_GT(bottom, 50);
    const WorldPoint centre = view->DeviceToWorld(right / 2, bottom / 2);
    EXPECT_NEAR(centre.X, 950, 2);
    EXPECT_NEAR(centre.Y, -400, 2);
    Control("SetSelection", {QStringList{"A"}});
    EXPECT_EQ(app->Selection()->IDs(0), "A");
    EXPECT_EQ(host.Stop(), 0);
}

// Reads the whole file in binary mode, so the byte-for-byte comparison sees line endings
// unchanged.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Gishost, ImportThenExportGivesTheSameFile) {
    TempDir dir;
    // In the sample row the first file does not exist, so the first export runs on the sample
    // data.
    for (bool sample : {true, false}) {
        SCOPED_TRACE(sample ? "sample" : "small fixture");
        const std::string first = dir / "first.sqlite", second = dir / "second.sqlite";
        std::filesystem::remove(first);
        std::filesystem::remove(second);
        if (!sample) Store(first).Replace(fixture::Small());
        ASSERT_EQ(Gishost::Run({"--db", first, "--export", dir / "a.json"}), 0);
        ASSERT_EQ(Gishost::Run({"--db", second, "--import", dir / "a.json"}), 0);
        ASSERT_EQ(Gishost::Run({"--db", second, "--export", dir / "b.json"}), 0);
        // Export, import and export again must give identical JSON bytes and equal walks.
        EXPECT_EQ(Slurp(dir / "a.json"), Slurp(dir / "b.json"));
        gishost::Host a(std::make_unique<Store>(first)), b(std::make_unique<Store>(second));
        EXPECT_EQ(Walk(*a.Application()).All(), Walk(*b.Application()).All());
    }
}

TEST(Gishost, BadInputChangesNothing) {
    TempDir dir;
    const std::string db = dir / "kept.sqlite", bad = dir / "bad.json";
    Store(db).Replace(fixture::Small());
    // The import text is refused and changes nothing: the existing database keeps its data, and no
    // new file is created.
    std::ofstream(bad) << R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m"}]}]})";
    EXPECT_EQ(Gishost::Run({"--db", db, "--import", bad}), 1);
    EXPECT_EQ(Gishost::Run({"--db", dir / "never.sqlite", "--import", bad}), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "never.sqlite"));
    EXPECT_EQ(Gishost::Run({"--db", db, "--import", dir / "missing.json"}), 1);
    EXPECT_EQ(Gishost::Run({"--db", db, "--export", dir / "no/such/dir.json"}), 1);
    EXPECT_EQ(Gishost::Run({"--db", bad, "--export", dir / "x.json"}), 1);  // not a database
    // --db without a value exits with 2, the other failures with 1.
    EXPECT_EQ(Gishost::Run({"--db"}), 2);
    gishost::Host kept(std::make_unique<Store>(db)), small(fixture::Small());
    EXPECT_EQ(Walk(*kept.Application()).All(), Walk(*small.Application()).All());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The private bus is created before the application object and lives through every test of the
    // run.
    harness::PrivateBus bus;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
