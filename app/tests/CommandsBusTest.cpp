// The four commands end to end: gishost on a private session bus with its
// sample data set, the tool's D-Bus link, and the database exported after the
// run, every vertex compared with the conversion of its original.
#include <QCoreApplication>
#include <QDBusConnection>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "BusHarness.h"
#include "Commands.h"
#include "EndToEndChecks.h"
#include "FakeWindow.h"
#include "HostReferences.h"
#include "Json.h"
#include "Model.h"

namespace {

using namespace gishost;
using namespace endtoend;

class CommandsOverTheBus : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("msk74-bus-" + std::to_string(::getpid()));
    std::string db = (dir / "sample.db").string();
    std::string exported = (dir / "after.json").string();
    Dataset sample = SampleDataset();
    FakeWindow window;

    void SetUp() override {
        std::filesystem::create_directories(dir);
        window.zone = kZone;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs one command against gishost serving a fresh sample database, then
    // exports what the database holds.
    Dataset Run(void (*command)(CommandWindow&, const transfer::AttachFunction&)) {
        {
            harness::Gishost host(db);
            command(window, [] { return tavrel::AttachToHost(); });
            transfer::ReleaseHostReferences();
        }
        EXPECT_EQ(harness::Gishost::Run({"--db", db, "--export", exported}), 0);
        return ReadJsonFile(exported);
    }
};

TEST_F(CommandsOverTheBus, SelectedObject) {
    const Dataset after = Run(transfer::Button1Click);
    EXPECT_EQ(window.questions, std::vector<std::string>{"Будете переносить объект?  " + sample.selection[0]});
    EXPECT_EQ(window.messages, std::vector<std::string>{"Объект перенесен"});
    ExpectMoved(sample, after, Ids{sample.selection[0]});
}

TEST_F(CommandsOverTheBus, AllObjects) {
    const Dataset after = Run(transfer::Button4Click);
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    ExpectMoved(sample, after, AllObjects(sample));
}

TEST_F(CommandsOverTheBus, VisibleMaps) {
    const Dataset after = Run(transfer::SpeedButton1Click);
    EXPECT_EQ(window.messages, std::vector<std::string>{"END"});
    const Ids visible = ObjectsOfVisibleMaps(sample);
    EXPECT_FALSE(visible.empty());
    ExpectMoved(sample, after, visible);
}

TEST_F(CommandsOverTheBus, ObjectsWhollyInsideTheMapWindow) {
    const Dataset after = Run(transfer::Button2Click);
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    const Ids inside = ObjectsWhollyInsideTheView(sample);
    EXPECT_FALSE(inside.empty());
    ExpectMoved(sample, after, inside);
}

// A write the host refuses, while the next vertex's reads are already on
// their way: the run stops with the write's error before anything of the
// next vertex is logged, only those reads follow the write, the shape is put
// back and nothing is committed after it.
TEST_F(CommandsOverTheBus, AFailedWriteStopsTheRunBeforeTheNextVertex) {
    QStringList calls;
    {
        harness::Gishost host(db);
        harness::Control("StartCallLog");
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
