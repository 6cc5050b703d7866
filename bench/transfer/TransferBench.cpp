// The tool's own cost per vertex: a whole "all objects" run against the
// in-process host model, beside its parts (the conversion alone, the vertex
// line alone), so that the model's share can be told apart.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/common/BenchSupport.h"
#include "geodesy/Geodesy.h"
#include "hostmodel/model/Model.h"
#include "text/NumberText.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

constexpr int kObjects = 100;
constexpr int kVertices = 1000;  // per object: one shape, one part

void BM_AllObjectsInProcess(benchmark::State& state) {
    const hostmodel::Dataset data = BenchArea(kObjects, kVertices);
    for (auto _ : state) {
        state.PauseTiming();
        hostmodel::Host host{data};
        BenchWindow window;
        window.log.reserve(std::size_t{kObjects} * kVertices * 48);
        state.ResumeTiming();
        transfer::Button4Click(window, [&] { return host.Application(); });
        state.PauseTiming();
        transfer::ReleaseHostReferences();
        state.counters["log_bytes_per_line"] =
            static_cast<double>(window.log.size()) / static_cast<double>(window.offsets.size());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kObjects * kVertices);
}

void BM_ConversionOnly(benchmark::State& state) {
    double X = 100000, Y = 10000;
    for (auto _ : state) {
        const geodesy::PlanePoint p = geodesy::ReprojectPoint(X, Y, text::ParseFloat("60", U'.'), "2");
        benchmark::DoNotOptimize(p);
        X += 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VertexLineOnly(benchmark::State& state) {
    const geodesy::PlanePoint p = geodesy::ReprojectPoint(100000, 10000, 60, "2");
    for (auto _ : state) {
        std::string line = "17 ";
        line += text::FormatGeneral(p.x, U'.');
        line += ' ';
        line += text::FormatGeneral(p.y, U'.');
        line += " 0";
        benchmark::DoNotOptimize(line);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AllObjectsInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversionOnly);
BENCHMARK(BM_VertexLineOnly);

}  // namespace

BENCHMARK_MAIN();
