// "Перенос всех" over the bus, in one run, into QGIS on a GeoPackage, into
// QGIS on a PostGIS table of a private cluster, and into gishost on the same
// data imported from the GeoPackage: vertices and commits per second, the
// round trip of a GetVertex/UpdateVertex pair on the link against each, and
// QGIS's start to the host's bus name. Prints; asserts nothing.
//   qgis_bus_bench [LINES [VERTICES]]   (default 200 lines of 100)
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/BenchSupport.h"
#include "testing/qgis/QgisProcess.h"
#include "testing/BusHarness.h"
#include "testing/PostgresCluster.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class QuietWindow : public BenchWindow {
public:
    void ProcessMessages() override { QCoreApplication::processEvents(); }
};

// The second vertex of the first object of the first layer of the first
// map: GetVertex and UpdateVertex of the same value, in batches; the median
// batch's seconds a pair (the machine is shared: a mean takes in others' bursts).
double VertexRoundTripSeconds(int batches = 11, int pairs = 200) {
    auto app = tavrel::AttachToHost();
    const std::string layer =
        app->ActiveDb()->MapProjects()->Item(0)->Maps()->Item(0)->QueryVectorMap()->Layers()->Item(0)->ID();
    auto objects = app->ActiveDb()->MapObjects();
    const std::string id = objects->QueryByLayers(layer)->ObjectID();
    auto part = objects->GetObject(id)->Shapes()->Item(0)->Contour()->Item(0);
    std::vector<double> each;
    for (int b = 0; b < batches; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < pairs; ++i) {
            const tavrel::Vertex v = part->GetVertex(1);
            part->UpdateVertex(1, v.X, v.Y, v.Extra);
        }
        each.push_back(Seconds(Clock::now() - start) / pairs);
    }
    std::sort(each.begin(), each.end());
    return each[each.size() / 2];
}

struct Figures {
    double start = 0, pair = 0, run = 0;
};

// Against the host on the bus: the pair's round trip, then the run.
Figures Measure() {
    Figures f;
    f.pair = VertexRoundTripSeconds();
    transfer::ReleaseHostReferences();
    QuietWindow window;
    const auto start = Clock::now();
    transfer::Button4Click(window, [] { return tavrel::AttachToHost(); });
    f.run = Seconds(Clock::now() - start);
    transfer::ReleaseHostReferences();
    return f;
}

// QGIS started on dir's project: the figures, with the time from its start
// to the bus name and to the project's first map.
Figures InQgis(const fs::path& dir) {
    const auto start = Clock::now();
    qgistest::Qgis qgis(dir);
    const double toName = Seconds(Clock::now() - start);
    harness::WaitFor(
        [] {
            try {
                return tavrel::AttachToHost()->ActiveDb()->MapProjects()->Item(0)->Maps()->Count() > 0;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(60));
    transfer::ReleaseHostReferences();
    Figures f = Measure();
    f.start = toName;
    return f;
}

void Print(const char* host, const Figures& f, int lines, long vertices) {
    std::printf("%-22s %8.2f s  %9.0f vertices/s  %7.1f commits/s  GetVertex+UpdateVertex %6.1f us", host, f.run,
                vertices / f.run, lines / f.run, f.pair * 1e6);
    if (f.start > 0) std::printf("  start to bus name %.1f s", f.start);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 200;
    const int perLine = argc > 2 ? std::atoi(argv[2]) : 100;
    const long vertices = static_cast<long>(lines) * perLine;
    harness::PrivateBus bus;
    QCoreApplication app(argc, argv);
    tavrel::SetHostWaitHook([] { QCoreApplication::processEvents(); });
    const fs::path root = fs::temp_directory_path() / ("msk74-qgis-bench-" + std::to_string(::getpid()));
    const fs::path gpkg = root / "gpkg", pg = root / "pg", host = root / "host";
    for (const auto& d : {gpkg, pg, host}) fs::create_directories(d);
    const std::string n = std::to_string(lines), v = std::to_string(perLine);
    pgtest::PostgresCluster cluster;
    if (qgistest::RunProgram({QGIS_BENCH_PROJECT, gpkg.string(), n, v}) != 0 ||
        qgistest::RunProgram({QGIS_BENCH_PROJECT, pg.string(), n, v, cluster.Conninfo()}) != 0 ||
        qgistest::RunProgram({QGIS_BENCH_PROJECT, host.string(), n, v}) != 0)
        return 1;
    const std::string db = (host / "host.db").string();
    if (harness::Gishost::Run({"--db", db, "--import", (host / "lines.gpkg").string()}) != 0) return 1;

    std::printf("\"Перенос всех\": %d lines of %d vertices (%ld vertices), a commit per line\n", lines, perLine,
                vertices);
    Print("QGIS, GeoPackage", InQgis(gpkg), lines, vertices);
    Print("QGIS, PostGIS", InQgis(pg), lines, vertices);
    {
        harness::Gishost served(db);
        Print("gishost", Measure(), lines, vertices);
    }
    fs::remove_all(root);
    return 0;
}
