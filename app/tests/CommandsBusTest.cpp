// The four commands end to end: gishost on a private session bus with its
// sample data set, the tool's D-Bus link, and the database exported after the
// run, every vertex compared with the conversion of its original.
#include <QCoreApplication>
#include <QDBusConnection>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <bit>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

#include "BusHarness.h"
#include "Commands.h"
#include "FakeWindow.h"
#include "HostReferences.h"
#include "Json.h"
#include "Model.h"
#include "geodesy/Geodesy.h"

namespace {

using namespace gishost;
using Ids = std::set<std::string>;

bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

struct Extent {
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
};

Extent ExtentOf(const MapObject& o) {
    Extent e;
    for (const Shape& s : o.shapes)
        for (const Part& p : s.parts)
            for (const Vertex& v : p.vertices) {
                e.minX = std::min(e.minX, v.X), e.maxX = std::max(e.maxX, v.X);
                e.minY = std::min(e.minY, v.Y), e.maxY = std::max(e.maxY, v.Y);
            }
    return e;
}

// Objects of the first project's vector maps, chosen by map.
template <class Choose>
Ids ObjectsOf(const Dataset& d, Choose choose) {
    Ids ids;
    const auto& maps = d.projects[0].maps;
    for (std::size_t m = 0; m < maps.size(); ++m)
        if (maps[m].type == kVectorMapType)
            for (const Layer& l : maps[m].layers)
                for (const MapObject& o : l.objects)
                    if (choose(static_cast<int>(m), o)) ids.insert(o.id);
    return ids;
}

// Every object of every project: converted exactly once when its id is in
// `moved`, untouched otherwise; Extra bit for bit either way.
void ExpectMoved(const Dataset& before, const Dataset& after, const Ids& moved) {
    ASSERT_EQ(before.projects.size(), after.projects.size());
    int checked = 0;
    for (std::size_t p = 0; p < before.projects.size(); ++p)
        for (std::size_t m = 0; m < before.projects[p].maps.size(); ++m)
            for (std::size_t l = 0; l < before.projects[p].maps[m].layers.size(); ++l) {
                const auto& objects = before.projects[p].maps[m].layers[l].objects;
                const auto& changed = after.projects[p].maps[m].layers[l].objects;
                for (std::size_t o = 0; o < objects.size(); ++o) {
                    const bool done = moved.count(objects[o].id) > 0;
                    for (std::size_t s = 0; s < objects[o].shapes.size(); ++s)
                        for (std::size_t q = 0; q < objects[o].shapes[s].parts.size(); ++q) {
                            const auto& vs = objects[o].shapes[s].parts[q].vertices;
                            const auto& ws = changed[o].shapes[s].parts[q].vertices;
                            ASSERT_EQ(vs.size(), ws.size());
                            for (std::size_t i = 0; i < vs.size(); ++i, ++checked) {
                                const PlanePoint e =
                                    done ? ReprojectPoint(vs[i].X, vs[i].Y, 60.0L, "2") : PlanePoint{vs[i].X, vs[i].Y};
                                ASSERT_TRUE(SameBits(ws[i].X, e.x) && SameBits(ws[i].Y, e.y) &&
                                            SameBits(ws[i].Extra, vs[i].Extra))
                                    << objects[o].id << " shape " << s << " part " << q << " vertex " << i;
                            }
                        }
                }
            }
    EXPECT_GT(checked, 1000);
}

class CommandsOverTheBus : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("msk74-bus-" + std::to_string(::getpid()));
    std::string db = (dir / "sample.db").string();
    std::string exported = (dir / "after.json").string();
    Dataset sample = SampleDataset();
    FakeWindow window;

    void SetUp() override {
        std::filesystem::create_directories(dir);
        window.zone = "2";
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
    ExpectMoved(sample, after, ObjectsOf(sample, [](int, const MapObject&) { return true; }));
}

TEST_F(CommandsOverTheBus, VisibleMaps) {
    const Dataset after = Run(transfer::SpeedButton1Click);
    EXPECT_EQ(window.messages, std::vector<std::string>{"END"});
    const Ids visible = ObjectsOf(sample, [&](int m, const MapObject&) {
        for (const MapEntry& e : sample.entries)
            if (e.project == 0 && e.map == m) return e.visible;
        return false;
    });
    EXPECT_FALSE(visible.empty());
    ExpectMoved(sample, after, visible);
}

TEST_F(CommandsOverTheBus, ObjectsWhollyInsideTheMapWindow) {
    const View& v = sample.view;
    const tavrel::WorldPoint low = v.ToWorld(v.left, v.bottom), high = v.ToWorld(v.right, v.top);
    const Dataset after = Run(transfer::Button2Click);
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    const Ids inside = ObjectsOf(sample, [&](int, const MapObject& o) {
        const Extent e = ExtentOf(o);
        return !o.shapes.empty() && e.minX >= low.X && e.maxX <= high.X && e.minY >= low.Y && e.maxY <= high.Y;
    });
    EXPECT_FALSE(inside.empty());
    ExpectMoved(sample, after, inside);
}

// The tool killed in the middle of a shape: what it wrote there is never
// committed, not even by the next client's commit.
constexpr char kStopMidShape[] = "--stop-mid-shape";
constexpr int kStopAtTurn = 500;  // the 99th vertex of the second object: its first shape committed before

// The tool's side, in a child process: "all objects" until the turn, then it
// says its bus name and waits to be killed.
int StopMidShape() {
    FakeWindow window;
    window.zone = "2";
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
