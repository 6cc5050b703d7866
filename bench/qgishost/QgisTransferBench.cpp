// "Перенос всех" in process over one GeoPackage layer of lines, into QGIS
// (the model over a QgsProject, a commit per feature into the file) and into
// the stand-in host (its SQLite store), one after the other; prints vertices
// and commits per second and the time QGIS spends in a commit.
//   qgis_transfer_bench [LINES [VERTICES]]   (default 1000 lines of 100)
// QGISHOST_BENCH_OPS=1 also prints the time from each operation to the next.
#include <QTemporaryDir>

#include <qgsapplication.h>
#include <qgsproject.h>
#include <qgsvectorlayer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "gis/GisImport.h"
#include "gishost/store/Store.h"
#include "host/Operations.h"
#include "hostmodel/model/Model.h"
#include "bench/qgishost/BenchLines.h"
#include "qgishost/model/QgisModel.h"
#include "testing/FakeWindow.h"
#include "testing/GisFixture.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using qgisbench::MakeLines;

struct Run {
    double seconds = 0, commitSeconds = 0;
    int commits = 0;
    std::map<std::string, std::pair<double, long>> ops;  // time to the next call, calls
};

// Times the run, and separately the calls to CommitChanges (from its
// entry to the next call's).
template <typename Model>
Run TransferAll(Model& model) {
    Run run;
    Clock::time_point commitStart{}, last{};
    std::string lastOp;
    model.SetCallHook([&](std::string_view op, std::uint64_t) {
        const auto now = Clock::now();
        if (!lastOp.empty()) {
            auto& [time, calls] = run.ops[lastOp];
            time += Seconds(now - last);
            ++calls;
        }
        last = now;
        lastOp = op;
        if (commitStart != Clock::time_point{}) run.commitSeconds += Seconds(now - commitStart);
        constexpr auto kCommit = tavrel::ops::kCall<"ITavrelMapObjects", "CommitChanges">;
        commitStart = op == kCommit ? now : Clock::time_point{};
        run.commits += op == kCommit;
    });
    FakeWindow window;
    window.meridian = "60";
    window.zone = "2";
    const auto start = Clock::now();
    transfer::Button4Click(window, [&] { return model.Application(); });
    run.seconds = Seconds(Clock::now() - start);
    transfer::ReleaseHostReferences();
    model.SetCallHook(nullptr);
    return run;
}

void Print(const char* host, const Run& run, long vertices) {
    std::printf("%-28s %8.2f s  %9.0f vertices/s  %7.1f commits/s  %6.2f ms a commit  %6.2f us a vertex besides\n",
                host, run.seconds, vertices / run.seconds, run.commits / run.seconds,
                run.commitSeconds / run.commits * 1e3, (run.seconds - run.commitSeconds) / vertices * 1e6);
    if (std::getenv("QGISHOST_BENCH_OPS"))
        for (const auto& [op, time] : run.ops)
            std::printf("  %-36s %8ld calls %9.2f us each (to the next call)\n", op.c_str(), time.second,
                        time.first / time.second * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int vertices = argc > 2 ? std::atoi(argv[2]) : 100;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir, profile;
    QgsApplication app(argc, argv, false, profile.path());
    QgsApplication::setPrefixPath(QStringLiteral("/usr"), true);
    QgsApplication::initQgis();
    const std::string qgisFile = dir.path().toStdString() + "/qgis.gpkg";
    const std::string hostFile = dir.path().toStdString() + "/gishost.gpkg";
    MakeLines(qgisFile, lines, vertices);
    MakeLines(hostFile, lines, vertices);
    const long total = static_cast<long>(lines) * vertices;
    std::printf("%d lines of %d vertices (%ld vertices), a commit per line\n", lines, vertices, total);
    {
        QgsProject project;
        project.addMapLayer(new QgsVectorLayer(QString::fromStdString(qgisFile) + "|layername=lines", "lines", "ogr"));
        qgishost::QgisModel model(project, nullptr);
        if (std::getenv("QGISHOST_BENCH_OPS")) {
            auto objects = model.Application()->ActiveDb()->MapObjects();
            const QString id = project.mapLayersByName("lines")[0]->id();
            const auto start = Clock::now();
            for (int l = 1; l <= lines; ++l) objects->GetObject(qgishost::QgisModel::ObjectId(id, l));
            std::printf("GetObject without commits: %.1f us each\n", Seconds(Clock::now() - start) / lines * 1e6);
        }
        Print("QGIS, GeoPackage", TransferAll(model), total);
    }
    {
        // The same through QGIS's edit buffer: the layer in an edit session
        // of the user's, with nothing unsaved.
        MakeLines(qgisFile, lines, vertices);
        QgsProject project;
        auto* layer = new QgsVectorLayer(QString::fromStdString(qgisFile) + "|layername=lines", "lines", "ogr");
        project.addMapLayer(layer);
        layer->startEditing();
        qgishost::QgisModel model(project, nullptr);
        Print("QGIS, GeoPackage, editing", TransferAll(model), total);
    }
    {
        const std::string db = dir.path().toStdString() + "/host.db";
        gishost::Store(db).Replace(gis::ImportGisFiles({hostFile}, {}).data);
        hostmodel::Host host(std::make_unique<gishost::Store>(db));
        Print("stand-in host, SQLite", TransferAll(host), total);
    }
    QgsApplication::exitQgis();
    return 0;
}
