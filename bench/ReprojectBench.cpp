// Throughput of ReprojectPoint against the equivalent PROJ pipeline (inverse
// transverse Mercator about 60°, forward about the zone's meridian, Krassovsky
// ellipsoid, scale 1, no datum shift) over one million points of a realistic
// area, and the largest difference between the two.
//
//   bash scripts/bench.sh
#include "geodesy/Geodesy.h"

#include <benchmark/benchmark.h>
#include <proj.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Times geodesy::ReprojectPoint against two PROJ pipelines, exact and +approx, on the same million
// generated SK-42 points, zone by zone. It also measures how far ReprojectPoint lands from the
// exact pipeline. main first prints those distances, then runs the three benchmark families
// through SummaryReporter. The reporter collects nanoseconds per point under "function/zone" keys,
// and PrintSummary reads them back to print the speed ratios.
constexpr std::size_t kPoints = 1'000'000;
constexpr int kZoneCount = static_cast<int>(std::size(geodesy::Msk74Zones));

const char* ZoneText(int zone) { return geodesy::Msk74Zones[zone].text.data(); }  // literals: NUL-terminated

// Stored SK-42 form: northing minus 6,000,000 m, easting from the 60° meridian.
struct Points {
    std::vector<double> X, Y;
};

const Points& Area() {
    // Built once on first use, so every benchmark and PrintDifferences see the same points; the
    // fixed seed 74 makes the area repeat between runs.
    static const Points points = [] {
        Points p;
        std::mt19937_64 random(74);
        std::uniform_real_distribution<double> northing(-500e3, 300e3), easting(-200e3, 200e3);
        p.X.resize(kPoints);
        p.Y.resize(kPoints);
        for (std::size_t i = 0; i < kPoints; ++i) {
            p.X[i] = northing(random);
            p.Y[i] = easting(random);
        }
        return p;
    }();
    return points;
}

std::string Pipeline(int zone, bool approx) {
    const geodesy::ZoneRow& row = geodesy::Msk74Zones[zone];
    char text[512];
    const char* a = approx ? " +approx" : "";
    // The first step undoes the stored form: y_0=-6000000 adds the 6,000,000 m back to the
    // northing about the 60° meridian. The second step projects about the zone's meridian and
    // offsets. %.17g writes each double with enough digits to read back the same value.
    std::snprintf(text, sizeof text,
                  "+proj=pipeline +step +inv +proj=tmerc +lon_0=60 +x_0=0 +y_0=-6000000 +k=1 +ellps=krass%s"
                  " +step +proj=tmerc +lon_0=%.17g +x_0=%.17g +y_0=%.17g +k=1 +ellps=krass%s",
                  a, row.meridian, geodesy::ZoneFalseEasting(row), -static_cast<double>(geodesy::ZoneFalseNorthing), a);
    return text;
}

// PROJ's axis order is easting, northing: x holds Y and y holds X.
class ProjPipeline {
public:
    ProjPipeline(int zone, bool approx) : pj_(proj_create(PJ_DEFAULT_CTX, Pipeline(zone, approx).c_str())) {
        // Pipeline is built a second time only to name the rejected text; proj_create returns null
        // when it cannot build the pipeline.
        if (!pj_) throw std::runtime_error("PROJ rejected " + Pipeline(zone, approx));
    }
    ~ProjPipeline() { proj_destroy(pj_); }
    ProjPipeline(const ProjPipeline&) = delete;
    ProjPipeline& operator=(const ProjPipeline&) = delete;

    void Transform(std::vector<double>& easting, std::vector<double>& northing) const {
        // Converts in place, with a stride of one double and no z or time arrays (null, count 0),
        // so the callers' vectors hold the result afterwards.
        proj_trans_generic(pj_, PJ_FWD, easting.data(), sizeof(double), easting.size(), northing.data(), sizeof(double),
                           northing.size(), nullptr, 0, 0, nullptr, 0, 0);
    }

private:
    PJ* pj_;
};

void BM_ReprojectPoint(benchmark::State& state) {
    const Points& p = Area();
    const char* zone = ZoneText(static_cast<int>(state.range(0)));
    std::vector<double> outX(kPoints), outY(kPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPoints; ++i) {
            // The points are in the 60° form built by Area, so 60.0L is the source meridian, the
            // same one the PROJ pipeline inverts about.
            const geodesy::PlanePoint r = geodesy::ReprojectPoint(p.X[i], p.Y[i], 60.0L, zone);
            outX[i] = r.x;
            outY[i] = r.y;
        }
        // Keeps the loop's stores from being optimised away, since the results are otherwise never
        // read.
        benchmark::DoNotOptimize(outX.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}

void BM_Proj(benchmark::State& state, bool approx) {
    const Points& p = Area();
    const ProjPipeline pipeline(static_cast<int>(state.range(0)), approx);
    std::vector<double> x(kPoints), y(kPoints);
    for (auto _ : state) {
        // Transform overwrites its input, so the inputs are copied back each iteration, with
        // easting first as PROJ expects.
        std::copy(p.Y.begin(), p.Y.end(), x.begin());  // in place: the copy is part of the work
        std::copy(p.X.begin(), p.X.end(), y.begin());
        pipeline.Transform(x, y);
        benchmark::DoNotOptimize(x.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}

BENCHMARK(BM_ReprojectPoint)->DenseRange(0, kZoneCount - 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// BENCHMARK_CAPTURE passes approx=false or true, giving the names BM_Proj/tmerc and
// BM_Proj/tmerc_approx, which PrintSummary looks up.
BENCHMARK_CAPTURE(BM_Proj, tmerc, false)->DenseRange(0, kZoneCount - 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Proj, tmerc_approx, true)
    ->DenseRange(0, kZoneCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Keeps ns per point of every run so that the ratios can be printed at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Seconds per iteration, and each iteration handles kPoints points; for example, 30 ms
            // per iteration gives 30e-3 × 1e9 / 1e6 = 30 ns per point.
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            nsPerPoint[run.run_name.function_name + "/" + run.run_name.args] = seconds * 1e9 / kPoints;
        }
    }
    std::map<std::string, double> nsPerPoint;
};

// The series are a model of their own; a few millimetres from a rigorous
// transverse Mercator are expected, growing with the distance from the zone's
// meridian.
void PrintDifferences() {
    const Points& p = Area();
    std::printf("distance from the PROJ tmerc pipeline over %zu points (mm):\n", kPoints);
    std::printf("%-6s %10s %10s %10s\n", "zone", "median", "99th pct", "largest");
    for (int zone = 0; zone < kZoneCount; ++zone) {
        const ProjPipeline pipeline(zone, false);
        // The axes are swapped on the way in: x takes Y and y takes X.
        std::vector<double> x(p.Y), y(p.X), distance(kPoints);
        pipeline.Transform(x, y);
        for (std::size_t i = 0; i < kPoints; ++i) {
            const geodesy::PlanePoint r = geodesy::ReprojectPoint(p.X[i], p.Y[i], 60.0L, ZoneText(zone));
            // Compares ReprojectPoint's x with PROJ's y and its y with PROJ's x, undoing the swap;
            // ×1e3 turns metres into millimetres.
            distance[i] = std::hypot(r.x - y[i], r.y - x[i]) * 1e3;
        }
        std::sort(distance.begin(), distance.end());
        // After sorting, index 500,000 is the median and 990,000 is the 99th percentile of the
        // million distances.
        std::printf("%-6s %10.3f %10.3f %10.3f\n", ZoneText(zone), distance[kPoints / 2], distance[kPoints * 99 / 100],
                    distance.back());
    }
    std::printf("\n");
}

void PrintSummary(const SummaryReporter& reporter) {
    std::printf("\n%-10s %14s %14s %14s %10s %10s\n", "zone", "ReprojectPoint", "PROJ tmerc", "PROJ approx", "vs tmerc",
                "vs approx");
    for (int zone = 0; zone < kZoneCount; ++zone) {
        const auto figure = [&](std::string name) {
            name += '/';
            name += std::to_string(zone);
            // at() throws for a run that was not reported, so main calls this only when the
            // expected count of figures is there.
            return reporter.nsPerPoint.at(name);
        };
        const double own = figure("BM_ReprojectPoint");
        const double exact = figure("BM_Proj/tmerc");
        const double approx = figure("BM_Proj/tmerc_approx");
        std::printf("%-10s %11.1f ns %11.1f ns %11.1f ns %9.2fx %9.2fx\n", ZoneText(zone), own, exact, approx,
                    exact / own, approx / own);
    }
    std::printf("(ratios above 1 mean ReprojectPoint is faster)\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Parses and removes the benchmark flags before anything else reads argv.
    benchmark::Initialize(&argc, argv);
    PrintDifferences();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark filter that skips runs leaves fewer figures, and then the summary is left out
    // instead of failing on a missing key.
    if (reporter.nsPerPoint.size() == 9) PrintSummary(reporter);
    benchmark::Shutdown();
}
