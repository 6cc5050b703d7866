// The same "all objects" run of the tool over the bus against gishost served
// headless and with its window open, in turns: what the window costs the bus.
// The window draws after every commit of the run (one per shape), so this is
// its worst case. Without a display the window goes to the offscreen platform.
//
//   bash scripts/bench.sh host_window_bench
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/BenchSupport.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "testing/BusHarness.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

using Clock = std::chrono::steady_clock;
using harness::Screen;
constexpr int kObjects = 40;
constexpr int kVertices = 150;  // per object: one shape, one part
constexpr int kRounds = 3;

// Lines side by side, all inside the stored view, so every redraw draws all of them.
hostmodel::Dataset Area() {
    hostmodel::Dataset d = BenchArea(kObjects, kVertices, 3, -5);
    d.view = hostmodel::View{0, 0, 1000, 700, 101500, 9000, 2.5};
    return d;
}

// The queue is really serviced, as the tool's window does.
class QuietWindow : public BenchWindow {
public:
    void ProcessMessages() override { QCoreApplication::processEvents(); }
};

struct Figures {
    double roundTrip, run;
};

// One run on a fresh copy of the data, the host started for it alone.
Figures Measure(const std::string& db, const std::string& json, Screen screen) {
    std::filesystem::remove(db);
    if (harness::Gishost::Run({"--db", db, "--import", json}) != 0) throw std::runtime_error("import failed");
    harness::Gishost host(db, screen);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window's first paint
    const double roundTrip = BusRoundTripSeconds();
    QuietWindow window;
    const auto start = Clock::now();
    transfer::Button4Click(window, [] { return tavrel::AttachToHost(); });
    const auto took = Clock::now() - start;
    transfer::ReleaseHostReferences();
    if (host.Stop() != 0) throw std::runtime_error("gishost did not stop cleanly");
    return {roundTrip, std::chrono::duration<double>(took).count()};
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    harness::PrivateBus bus;
    QCoreApplication app(argc, argv);
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const auto dir = std::filesystem::temp_directory_path() / ("msk74-window-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string db = (dir / "bench.db").string(), json = (dir / "bench.json").string();
    hostmodel::WriteJsonFile(Area(), json);

    std::vector<double> headless, windowed, headlessTrip, windowedTrip;
    try {
        for (int round = 0; round < kRounds; ++round) {
            const Figures h = Measure(db, json, Screen::kHeadless), w = Measure(db, json, Screen::kWindow);
            headless.push_back(h.run), headlessTrip.push_back(h.roundTrip);
            windowed.push_back(w.run), windowedTrip.push_back(w.roundTrip);
            std::printf("  round %d: headless %.3f s, windowed %.3f s\n", round + 1, h.run, w.run);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host_window_bench: %s\n", e.what());
        return 1;
    }
    std::filesystem::remove_all(dir);

    const double h = Median(headless), w = Median(windowed);
    const double vertices = double(kObjects) * kVertices;
    std::printf("all objects over the bus, %.0f vertices, %d commits; window on %s\n", vertices, kObjects,
                platform ? platform : (std::string("display ") + display).c_str());
    std::printf("  headless: %8.3f s  %8.0f vertices/s  round trip %6.1f us (medians of %d)\n", h, vertices / h,
                Median(headlessTrip) * 1e6, kRounds);
    std::printf("  windowed: %8.3f s  %8.0f vertices/s  round trip %6.1f us\n", w, vertices / w,
                Median(windowedTrip) * 1e6);
    std::printf("  windowed / headless: %.3f (the bound is 1.10)\n", w / h);
}
