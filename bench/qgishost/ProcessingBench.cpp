// msk74:fromsk42 against QGIS's own native:reprojectlayer into the same
// MSK-74 zone's CRS, in one QGIS in process, GeoPackage to GeoPackage, on a
// layer of lines and a layer of points of a million vertices each; and
// msk74-convert (one thread, in process) on the same file for reference.
// The three take turns, RUNS times; each run's seconds and vertices per
// second are printed, then each one's median. Asserts nothing.
//   qgis_processing_bench [RUNS [LINES VERTICES POINTS]]
//   (default 3 runs; 20000 lines of 50 vertices, 1000000 points)
#include <QTemporaryDir>

#include <qgsapplication.h>
#include <qgsnativealgorithms.h>
#include <qgsprocessingalgorithm.h>
#include <qgsprocessingcontext.h>
#include <qgsprocessingfeedback.h>
#include <qgsprocessingregistry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/qgishost/BenchLines.h"
#include "convert/Convert.h"
#include "qgishost/model/Crs.h"
#include "qgishost/processing/Provider.h"
#include "testing/qgis/HeadlessQgis.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kZone = 2;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A data set's layer and where its runs write.
struct Data {
    std::string file, layer, out;
    long vertices = 0;
};

// A run of a QGIS algorithm by its id on data's layer; its seconds.
double RunQgis(const char* id, QVariantMap parameters, const Data& data) {
    const QgsProcessingAlgorithm* found = QgsApplication::processingRegistry()->algorithmById(id);
    if (!found) throw std::runtime_error(std::string(id) + " is not registered");
    const std::unique_ptr<QgsProcessingAlgorithm> algorithm(found->create());
    parameters.insert("INPUT", QString::fromStdString(data.file + "|layername=" + data.layer));
    parameters.insert("OUTPUT", QString::fromStdString(data.out));
    QgsProcessingContext context;
    QgsProcessingFeedback feedback;
    bool ok = false;
    const auto start = Clock::now();
    algorithm->run(parameters, context, &feedback, &ok);
    const double seconds = Seconds(Clock::now() - start);
    if (!ok) throw std::runtime_error(std::string(id) + " failed");
    return seconds;
}

double RunConvert(const Data& data) {
    convert::Options options;
    options.zone = std::to_string(kZone);
    options.sources = {data.file};
    options.output = data.out;
    options.jobs = 1;
    const auto start = Clock::now();
    convert::Convert(options);
    return Seconds(Clock::now() - start);
}

struct Contender {
    const char* name;
    std::function<double(const Data&)> run;
};

std::vector<Contender> Contenders() {
    return {
        {"msk74:fromsk42",
         [](const Data& d) {
             return RunQgis("msk74:fromsk42", {{"ZONE", kZone - 1}}, d);
         }},
        {"native:reprojectlayer",
         [](const Data& d) {
             return RunQgis("native:reprojectlayer", {{"TARGET_CRS", QVariant::fromValue(qgishost::Msk74Crs(kZone))}},
                            d);
         }},
        {"msk74-convert, 1 thread", RunConvert},
    };
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void Print(const char* name, double seconds, long vertices) {
    std::printf("  %-26s %7.3f s  %10.0f vertices/s\n", name, seconds, vertices / seconds);
}

void Measure(const char* what, const Data& data, int runs) {
    std::printf("%s: %ld vertices, GeoPackage to GeoPackage, MSK-74 zone %d\n", what, data.vertices, kZone);
    const auto contenders = Contenders();
    std::map<std::string, std::vector<double>> times;
    for (int r = 1; r <= runs; ++r)
        for (const Contender& c : contenders) {
            std::filesystem::remove(data.out);
            const double seconds = c.run(data);
            times[c.name].push_back(seconds);
            std::printf("run %d", r);
            Print(c.name, seconds, data.vertices);
            std::fflush(stdout);
        }
    std::filesystem::remove(data.out);
    std::printf("median of %d\n", runs);
    for (const Contender& c : contenders) Print(c.name, Median(times[c.name]), data.vertices);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const int lines = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int perLine = argc > 3 ? std::atoi(argv[3]) : 50;
    const int points = argc > 4 ? std::atoi(argv[4]) : 1000000;
    const HeadlessQgis qgis(argc, argv);
    QgsApplication::processingRegistry()->addProvider(new QgsNativeAlgorithms());
    QgsApplication::processingRegistry()->addProvider(new qgishost::Msk74Provider());
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    try {
        const Data lineData{root + "/lines.gpkg", "lines", root + "/out.gpkg", static_cast<long>(lines) * perLine};
        qgisbench::MakeLines(lineData.file, lines, perLine);
        Measure(("Lines: " + std::to_string(lines) + " of " + std::to_string(perLine) + " vertices").c_str(), lineData,
                runs);
        const Data pointData{root + "/points.gpkg", "points", root + "/out.gpkg", points};
        qgisbench::MakePoints(pointData.file, points);
        Measure("Points", pointData, runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qgis_processing_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
