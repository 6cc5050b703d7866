// Writes the bus bench's data and a QGIS project of it into a folder:
// DIR/lines.gpkg (BenchLines.h's), DIR/project.qgs of that layer or, with
// CONNINFO (libpq's), of a PostGIS table "lines" loaded from it.
// Usage: qgis_bench_project DIR LINES VERTICES [CONNINFO]
#include <cstdio>
#include <cstdlib>

#include "testing/qgis/HeadlessQgis.h"
#include "bench/qgishost/BenchLines.h"
#include "testing/qgis/PostgisFixture.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fputs("usage: qgis_bench_project DIR LINES VERTICES [CONNINFO]\n", stderr);
        return 2;
    }
    const HeadlessQgis qgis(argc, argv);
    int result = 0;
    try {
        const std::string dir = argv[1], file = dir + "/lines.gpkg";
        qgisbench::MakeLines(file, std::atoi(argv[2]), std::atoi(argv[3]));
        QgsProject project;
        if (argc == 5) {
            const postgisfixture::Table table{"lines", nullptr, "fid", 20'500'000};
            postgisfixture::Load(std::string("PG:") + argv[4], file, table);
            project.addMapLayer(postgisfixture::Layer(argv[4], table));
        } else {
            project.addMapLayer(new QgsVectorLayer(QString::fromStdString(file) + "|layername=lines", "lines", "ogr"));
        }
        if (!project.write(QString::fromStdString(dir + "/project.qgs")))
            throw std::runtime_error("cannot write the project");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qgis_bench_project: %s\n", e.what());
        result = 1;
    }
    return result;
}
