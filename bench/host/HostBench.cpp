// Round trips per second: VertexCount, GetVertex and UpdateVertex through the
// D-Bus client against gishost (client → bus daemon → host and back), a bare
// request/response over a Unix socket pair as the floor, and the in-process
// model for scale.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "host/dbus/DbusHost.h"
#include "hostmodel/model/Model.h"
#include "testing/BusHarness.h"

namespace {

using namespace tavrel;

// The benchmark functions receive only their State, so main stores the proxy here and resets it
// while the host is still running.
std::shared_ptr<ITavrelContourPart> busPart;  // 400 vertices of the sample

// Follows object "100001" to its first shape, then to the first part of that shape's contour.
std::shared_ptr<ITavrelContourPart> FirstRiver(ITavrelApplication& app) {
    return app.ActiveDb()->MapObjects()->GetObject("100001")->Shapes()->Item(0)->Contour()->Item(0);
}

// kIsRate divides the iteration count by the elapsed time, so the counter reads round trips a
// second.
void Rate(benchmark::State& state) {
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BusVertexCount(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(busPart->VertexCount());
    Rate(state);
}
BENCHMARK(BM_BusVertexCount)->UseRealTime();

void BM_BusGetVertex(benchmark::State& state) {
    std::int32_t i = 0;
    // The index cycles 0..399 so every call asks for an existing vertex of the 400.
    for (auto _ : state) benchmark::DoNotOptimize(busPart->GetVertex(i++ % 400));
    Rate(state);
}
BENCHMARK(BM_BusGetVertex)->UseRealTime();

void BM_BusUpdateVertex(benchmark::State& state) {
    std::int32_t i = 0;
    for (auto _ : state) {
        // The coordinates change with i, so no two consecutive updates write the same values to
        // the same vertex.
        busPart->UpdateVertex(i % 400, 100000.0 + i, -5000.0 - i, 180.5);
        ++i;
    }
    Rate(state);
}
BENCHMARK(BM_BusUpdateVertex)->UseRealTime();

// One hop less: the bus daemon answers itself (client → daemon → client).
void BM_BusDaemonPing(benchmark::State& state) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Peer.Ping on the daemon's own name is answered by the daemon, with no host involved.
    const QDBusMessage ping = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                             "org.freedesktop.DBus.Peer", "Ping");
    for (auto _ : state)
        if (bus.call(ping).type() != QDBusMessage::ReplyMessage) state.SkipWithError("no answer");
    Rate(state);
}
BENCHMARK(BM_BusDaemonPing)->UseRealTime();

// The floor: one request of 32 bytes and an answer of 24 over a Unix socket
// pair, echoed by a thread.
void BM_UnixSocketRequestResponse(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // The echo thread answers each full 32-byte request. When the shutdown below makes read return
    // 0, its loop ends.
    std::thread server([fd = fds[1]] {
        char request[32], answer[24] = {};
        while (::read(fd, request, sizeof request) == sizeof request) {
            if (::write(fd, answer, sizeof answer) != sizeof answer) break;
        }
    });
    char request[32] = {}, answer[24];
    for (auto _ : state) {
        if (::write(fds[0], request, sizeof request) != sizeof request) state.SkipWithError("write");
        if (::read(fds[0], answer, sizeof answer) != sizeof answer) state.SkipWithError("read");
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The join comes after shutdown. Without it the thread would stay blocked in read and join
    // would never return.
    server.join();
    ::close(fds[0]);
    ::close(fds[1]);
    Rate(state);
}
BENCHMARK(BM_UnixSocketRequestResponse)->UseRealTime();

void BM_InProcessGetVertex(benchmark::State& state) {
    // No bus here: the model is called directly. Without UseRealTime this benchmark is timed on
    // CPU time.
    hostmodel::Host host(hostmodel::SampleDataset());
    auto part = FirstRiver(*host.Application());
    std::int32_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(part->GetVertex(i++ % 400));
    Rate(state);
}
BENCHMARK(BM_InProcessGetVertex);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    harness::PrivateBus bus;
    QCoreApplication app(argc, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("host_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The host lives in this inner scope, so it goes out of scope before its folder is
        // removed.
        harness::Gishost host((dir / "sample.sqlite").string());
        auto hostApp = AttachToHost();
        // If the client cannot attach, main exits with 1 before any benchmark runs.
        if (!hostApp) return 1;
        busPart = FirstRiver(*hostApp);
        benchmark::RunSpecifiedBenchmarks();
        // The proxy is dropped while the host is still in scope, so it never outlives the host.
        busPart.reset();
    }
    std::filesystem::remove_all(dir);
    benchmark::Shutdown();
    return 0;
}
