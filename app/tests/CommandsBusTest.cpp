// The four commands end to end: gishost on a private session bus with its
// sample data set, the tool's D-Bus link, and the database exported after the
// run, every vertex compared with the conversion of its original.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "app/BusCommands.h"
#include "host/server/PeerLinks.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "testing/BusHarness.h"
#include "testing/EndToEndChecks.h"
#include "testing/FakeWindow.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

using namespace hostmodel;
using namespace endtoend;

class CommandsOverTheBus : public ::testing::Test {
public:  // the shared checks run it
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("msk74-bus-" + std::to_string(::getpid()));
    std::string db = (dir / "sample.db").string();
    std::string exported = (dir / "after.json").string();
    Dataset sample = SampleDataset();
    FakeWindow window;

    void SetUp() override {
        std::filesystem::create_directories(dir);
        window.zone = kZone;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        tavrel::SetHostCallTimeout(20000);
        tavrel::SetHostWaitHook({});
    }

    // Runs one command against gishost serving a fresh sample database, then
    // exports what the database holds. `first` runs before the command.
    Dataset Run(
        void (*command)(CommandWindow&, const transfer::AttachFunction&), const std::function<void()>& first = [] {}) {
        {
            harness::Gishost host(db);
            first();
            command(window, [] { return tavrel::AttachToHost(); });
            if (!held.empty()) EXPECT_EQ(LiveLinks(), held.size());  // the command's link is not among them
            transfer::ReleaseHostReferences();
            held.clear();
        }
        EXPECT_EQ(harness::Gishost::Run({"--db", db, "--export", exported}), 0);
        return ReadJsonFile(exported);
    }

    // The host refuses this process any further direct link, as when another
    // user took its names: it holds as many as the host allows a client,
    // each in use.
    std::vector<std::shared_ptr<tavrel::ITavrelApplication>> held;
    void RefuseDirectLinks() {
        for (int i = 0; i < tavrel::server::PeerLinks::kLinksPerClient; ++i) {
            held.push_back(tavrel::AttachToHost());
            held.back()->Selection()->Count();
        }
        ASSERT_EQ(LiveLinks(), held.size());
    }
    static std::size_t LiveLinks() { return harness::Control("LiveLinks").arguments().at(0).toUInt(); }
};

TEST_F(CommandsOverTheBus, SelectedObject) { CheckSelectedObject(*this); }
TEST_F(CommandsOverTheBus, AllObjects) { CheckAllObjects(*this); }
TEST_F(CommandsOverTheBus, VisibleMaps) { CheckVisibleMaps(*this); }
TEST_F(CommandsOverTheBus, ObjectsWhollyInsideTheMapWindow) { CheckObjectsWhollyInsideTheMapWindow(*this); }

// With no direct link to be had the command goes over the bus: the same
// vertices, bit for bit.
TEST_F(CommandsOverTheBus, AllObjectsWithoutADirectLink) {
    const Dataset after = Run(transfer::Button4Click, [this] { RefuseDirectLinks(); });
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    ExpectMoved(sample, after, AllObjects(sample));
}

// Each of the window's commands attaches afresh: what an earlier command
// held goes first, and with it its link (the host allows a client few).
TEST_F(CommandsOverTheBus, AWindowCommandLeavesNoEarlierLinkOpen) {
    harness::Gishost host(db);
    const WindowCommands commands = BusCommands();
    commands.transferInsideView(window);
    commands.transferSelected(window);
    EXPECT_EQ(window.messages, (std::vector<std::string>{"End", "Объект перенесен"}));
    EXPECT_TRUE(harness::WaitFor([] { return LiveLinks() == 1; }, std::chrono::seconds(2))) << LiveLinks();
    transfer::ReleaseHostReferences();
}

// A write the host refuses, while the next vertex's reads are already on
// their way: the run stops with the write's error before anything of the
// next vertex is logged, only those reads follow the write, the shape is put
// back and nothing is committed after it. The same over the bus.
class ARefusedWrite : public CommandsOverTheBus, public ::testing::WithParamInterface<bool> {};

TEST_P(ARefusedWrite, StopsTheRunBeforeTheNextVertex) {
    QStringList calls;
    {
        harness::Gishost host(db);
        harness::Control("StartCallLog");
        if (GetParam()) RefuseDirectLinks();
        harness::Control("FailCall", {"UpdateVertex", qulonglong(3), uint(0x80004005), "Запись отклонена. "});
        try {
            transfer::Button4Click(window, [] { return tavrel::AttachToHost(); });
            ADD_FAILURE() << "the run went on";
        } catch (const tavrel::HostError& e) {
            EXPECT_STREQ(e.what(), "Запись отклонена");
        }
        transfer::ReleaseHostReferences();
        calls = harness::Control("CallLog").arguments().at(0).toStringList();
        tavrel::AttachToHost()->ActiveDb()->MapObjects()->CommitChanges();  // a later command's
    }
    EXPECT_TRUE(window.messages.empty());
    ASSERT_FALSE(window.log.empty());
    EXPECT_EQ(window.log.back().rfind("2 ", 0), 0u) << window.log.back();  // the third vertex, the last logged

    const QString write = "ITavrelContourPart.UpdateVertex";
    qsizetype failed = -1;
    for (int n = 0; n < 3; ++n) failed = calls.indexOf(write, failed + 1);
    ASSERT_GE(failed, 0);
    EXPECT_EQ(calls.mid(failed + 1),
              (QStringList{"ITavrelContourPart.GetVertex", "ITavrelContourPart.VertexCount", write, write, write}));
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--export", exported}), 0);
    ExpectMoved(sample, ReadJsonFile(exported), Ids{});
}

INSTANTIATE_TEST_SUITE_P(Links, ARefusedWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverTheBus" : "OverTheDirectLink"; });

// The host stopped in the middle of a run, over either link: the error comes
// within the deadline (the shape's put-back does not wait a second one), the
// link is dropped with what it wrote, and once the host goes on, another
// command's commit leaves the interrupted line all original or all
// converted, never half of each.
class AStalledHost : public CommandsOverTheBus, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int kLines = 12;
    static constexpr int kVertices = 1500;
    static constexpr int kDeadlineMs = 2000;

    // Lines long enough that the run is well inside one when the host stops.
    static Dataset LongLines() {
        Dataset d;
        hostmodel::Layer& layer = d.AddProject("p").AddMap("m").AddLayer("L", "Линии");
        for (int o = 0; o < kLines; ++o) {
            hostmodel::Part& part = layer.AddObject("line" + std::to_string(o)).AddShape().AddPart();
            for (int i = 0; i < kVertices; ++i) part.vertices.push_back({6100000.0 + o * 37 + i, 10000.0 - i * 3, i});
        }
        d.AddEntry(0, 0, true);
        return d;
    }
};

TEST_P(AStalledHost, LeavesNoHalfShape) {
    const bool overTheBus = GetParam();
    sample = LongLines();
    const std::string json = (dir / "lines.json").string();
    WriteJsonFile(sample, json);
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--import", json}), 0);
    tavrel::SetHostCallTimeout(kDeadlineMs);
    const WindowCommands commands = BusCommands();
    // Ticks only while the host keeps a call waiting: the fake window
    // services no queue of its own.
    int ticks = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
    using Clock = std::chrono::steady_clock;
    Clock::time_point stopped;
    const std::string last = "line" + std::to_string(kLines - 1);
    {
        harness::Gishost host(db);
        if (overTheBus) RefuseDirectLinks();
        window.onTurn = [&](FakeWindow& w) {
            if (w.turns != 3 * (kVertices + 2) + kVertices / 2) return;  // half through the fourth line
            ::kill(host.pid(), SIGSTOP);
            stopped = Clock::now();
            ticking.start(20);
        };
        try {
            commands.transferAll(window);
            ADD_FAILURE() << "the run went on";
        } catch (const tavrel::HostError& e) {
            EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(kDeadlineMs * 3 / 2));
            EXPECT_EQ(e.code(), tavrel::hr::kTimeout) << e.what();
        }
        EXPECT_GT(ticks, 0);  // the window's queue was serviced
        ticking.stop();
        ::kill(host.pid(), SIGCONT);

        // The next command, at once: the selected last line.
        window.onTurn = nullptr;
        harness::Control("SetSelection", {QStringList{QString::fromStdString(last)}});
        commands.transferSelected(window);
        EXPECT_EQ(window.messages, std::vector<std::string>{"Объект перенесен"});
        transfer::ReleaseHostReferences();
        EXPECT_EQ(harness::Control("PendingVertices").arguments().at(0).toUInt(), 0u);
    }
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--export", exported}), 0);
    const Dataset after = ReadJsonFile(exported);

    // The lines logged before the interrupted one are done; that one is
    // either, as its first vertex says.
    Ids moved{last};
    std::string interrupted;
    for (const std::string& line : window.log)
        if (line.rfind("line", 0) == 0) {
            if (!interrupted.empty()) moved.insert(interrupted);
            interrupted = line.substr(0, line.find(' '));
        }
    ASSERT_EQ(interrupted, "line3");
    const auto& original = sample.projects[0].maps[0].layers[0].objects[3].shapes[0].parts[0].vertices[0];
    const auto& now = after.projects[0].maps[0].layers[0].objects[3].shapes[0].parts[0].vertices[0];
    if (!SameBits(now.X, original.X)) moved.insert(interrupted);
    ExpectMoved(sample, after, moved);
}

INSTANTIATE_TEST_SUITE_P(Links, AStalledHost, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverTheBus" : "OverTheDirectLink"; });

// The tool killed in the middle of a shape: what it wrote there is never
// committed, not even by the next client's commit.
constexpr char kStopMidShape[] = "--stop-mid-shape";
constexpr int kStopAtTurn = 500;  // the 99th vertex of the second object: its first shape committed before

// The tool's side, in a child process: "all objects" until the turn, then it
// says its bus name and waits to be killed.
int StopMidShape() {
    FakeWindow window;
    window.zone = kZone;
    window.onTurn = [](FakeWindow& w) {
        if (w.turns != kStopAtTurn) return;
        std::printf("%s\n", QDBusConnection::sessionBus().baseService().toUtf8().constData());
        std::fflush(stdout);
        for (;;) ::pause();
    };
    transfer::Button4Click(window, [] { return tavrel::AttachToHost(); });
    return 1;  // not reached: the parent kills it first
}

TEST_F(CommandsOverTheBus, AToolKilledMidShapeLeavesNoHalfShape) {
    {
        harness::Gishost host(db);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t tool = ::fork();
        if (tool == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl("/proc/self/exe", "commands_bus_tests", kStopMidShape, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char name[256] = {};
        FILE* said = ::fdopen(out[0], "r");
        ASSERT_NE(std::fgets(name, sizeof name, said), nullptr);
        std::fclose(said);
        name[std::strcspn(name, "\n")] = 0;
        ::kill(tool, SIGKILL);
        ::waitpid(tool, nullptr, 0);
        auto* bus = QDBusConnection::sessionBus().interface();
        ASSERT_TRUE(harness::WaitFor([&] { return !bus->isServiceRegistered(QString::fromUtf8(name)).value(); }));

        // The next command's commit, as any client's.
        tavrel::AttachToHost()->ActiveDb()->MapObjects()->CommitChanges();
    }
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--export", exported}), 0);
    ExpectMoved(sample, ReadJsonFile(exported), Ids{"100001"});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kStopMidShape) == 0) {
        QCoreApplication app(argc, argv);
        return StopMidShape();
    }
    ::testing::InitGoogleTest(&argc, argv);
    harness::PrivateBus bus;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
