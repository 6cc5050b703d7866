// A whole "all objects" run over the bus against gishost, beside the same run
// against the in-process model and the bare round-trip rate of one host call:
// how fast the tool is end to end, and how much of that is its own work.
//
//   bash scripts/bench.sh   (runs every benchmark)
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "BusHarness.h"
#include "Commands.h"
#include "HostReferences.h"
#include "Json.h"
#include "Model.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kObjects = 20;
constexpr int kVertices = 1000;  // per object: one shape, one part

// Over the bus the queue is really serviced, as the window does.
class QuietWindow : public BenchWindow {
public:
    void ProcessMessages() override { QCoreApplication::processEvents(); }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double RunSeconds(const transfer::AttachFunction& attach) {
    QuietWindow window;
    const auto start = Clock::now();
    transfer::Button4Click(window, attach);
    const auto took = Clock::now() - start;
    transfer::ReleaseHostReferences();
    return Seconds(took);
}

}  // namespace

int main(int argc, char** argv) {
    harness::PrivateBus bus;
    QCoreApplication app(argc, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("msk74-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string db = (dir / "bench.db").string(), json = (dir / "bench.json").string();
    const gishost::Dataset data = BenchArea(kObjects, kVertices);
    gishost::WriteJsonFile(data, json);
    if (harness::Gishost::Run({"--db", db, "--import", json}) != 0) return 1;

    constexpr double vertices = double(kObjects) * kVertices;
    gishost::Host model{data};
    const double inProcess = RunSeconds([&] { return model.Application(); });
    double overBus = 0, roundTrip = 0;
    {
        harness::Gishost host(db);
        roundTrip = BusRoundTripSeconds();
        overBus = RunSeconds([] { return tavrel::AttachToHost(); });
    }
    std::filesystem::remove_all(dir);

    std::printf("all objects, %.0f vertices, one shape of %d vertices per object\n", vertices, kVertices);
    std::printf("  in process:  %10.0f vertices/s  %8.2f us/vertex (the tool's own work, model included)\n",
                vertices / inProcess, inProcess / vertices * 1e6);
    std::printf("  over the bus:%10.0f vertices/s  %8.2f us/vertex\n", vertices / overBus, overBus / vertices * 1e6);
    std::printf("  one bus round trip: %.1f us (%.0f/s); 3 per vertex: %.2f us/vertex\n", roundTrip * 1e6,
                1 / roundTrip, 3 * roundTrip * 1e6);
    std::printf("  the tool's own share of a run over the bus: %.1f %%\n", 100 * inProcess / overBus);
}
