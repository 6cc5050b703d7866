// A whole "all objects" run over the bus against gishost, beside the same run
// against the in-process model, the round trip of one host call and the bare
// round trip of a Unix socket between two processes: how fast the tool is end
// to end, how much of that is its own work, and how far it is from the wire.
//
//   bash scripts/bench.sh   (runs every benchmark)
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/common/BenchSupport.h"
#include "host/server/PeerLinks.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "testing/BusHarness.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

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

// One byte there and back between this process and a child over a socket
// pair: the least a call to another process can cost here, in seconds.
double BareSocketRoundTripSeconds(int trips = 20000) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const pid_t echo = ::fork();
    if (echo == 0) {
        ::close(pair[0]);
        char byte;
        while (::read(pair[1], &byte, 1) == 1 && ::write(pair[1], &byte, 1) == 1) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    char byte = 'x';
    const auto start = Clock::now();
    for (int i = 0; i < trips; ++i)
        if (::write(pair[0], &byte, 1) != 1 || ::read(pair[0], &byte, 1) != 1) break;
    const double took = Seconds(Clock::now() - start);
    ::close(pair[0]);
    ::waitpid(echo, nullptr, 0);
    return took / trips;
}

}  // namespace

int main(int argc, char** argv) {
    harness::PrivateBus bus;
    QCoreApplication app(argc, argv);
    tavrel::SetHostWaitHook([] { QCoreApplication::processEvents(); });  // as the window sets it
    const auto dir = std::filesystem::temp_directory_path() / ("msk74-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string db = (dir / "bench.db").string(), json = (dir / "bench.json").string();
    const hostmodel::Dataset data = BenchArea(kObjects, kVertices);
    hostmodel::WriteJsonFile(data, json);
    if (harness::Gishost::Run({"--db", db, "--import", json}) != 0) return 1;

    constexpr double vertices = double(kObjects) * kVertices;
    hostmodel::Host model{data};
    const double inProcess = RunSeconds([&] { return model.Application(); });
    const double bareTrip = BareSocketRoundTripSeconds();
    double overBus = 0, roundTrip = 0, noDirectLink = 0, busRoundTrip = 0;
    {
        harness::Gishost host(db);
        roundTrip = BusRoundTripSeconds();
        overBus = RunSeconds([] { return tavrel::AttachToHost(); });
    }
    {  // a fresh database: the run converts the same vertices again
        if (harness::Gishost::Run({"--db", db + ".2", "--import", json}) != 0) return 1;
        harness::Gishost host(db + ".2");
        // Held links, as many as the host allows a client: the run gets none.
        std::vector<std::shared_ptr<tavrel::ITavrelApplication>> held;
        for (int i = 0; i < tavrel::server::PeerLinks::kLinksPerClient; ++i) {
            held.push_back(tavrel::AttachToHost());
            held.back()->Selection()->Count();
        }
        busRoundTrip = BusRoundTripSeconds(500);
        noDirectLink = RunSeconds([] { return tavrel::AttachToHost(); });
    }
    std::filesystem::remove_all(dir);

    std::printf("all objects, %.0f vertices, one shape of %d vertices per object\n", vertices, kVertices);
    std::printf("  in process:  %10.0f vertices/s  %8.2f us/vertex (the tool's own work, model included)\n",
                vertices / inProcess, inProcess / vertices * 1e6);
    std::printf("  gishost:     %10.0f vertices/s  %8.2f us/vertex (found on the bus, called on its direct link)\n",
                vertices / overBus, overBus / vertices * 1e6);
    std::printf("  no direct link: %6.0f vertices/s  %8.2f us/vertex (every call through the bus daemon)\n",
                vertices / noDirectLink, noDirectLink / vertices * 1e6);
    std::printf("  one host call's round trip through the bus daemon: %.1f us (%.0f/s)\n", busRoundTrip * 1e6,
                1 / busRoundTrip);
    std::printf("  one host call's round trip: %.1f us (%.0f/s); 3 per vertex: %.2f us/vertex\n", roundTrip * 1e6,
                1 / roundTrip, 3 * roundTrip * 1e6);
    std::printf("  bare Unix-socket round trip: %.1f us; a vertex costs %.1f of them\n", bareTrip * 1e6,
                overBus / vertices / bareTrip);
    std::printf("  the tool's own share of a run against gishost: %.1f %%\n", 100 * inProcess / overBus);
}
