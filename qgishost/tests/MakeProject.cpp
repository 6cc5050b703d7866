// Writes the tests' QGIS project and its GIS files into a folder, for a test
// that starts QGIS itself (the project file is what QGIS is given).
// Usage: qgis_make_project [--meridian-60] DIR [CONNINFO]   (writes DIR/project.qgs)
// With CONNINFO (libpq's), the SK-42 layers are loaded into PostGIS tables of
// that database and the project is of those tables. --meridian-60 leaves the
// files' other layers (trails of meridian 63, gauges in WGS 84) out of the
// project: a run over all of its layers then takes one meridian.
#include <cstdio>
#include <string>

#include "testing/qgis/HeadlessQgis.h"
#include "testing/qgis/PostgisFixture.h"
#include "testing/qgis/QgisFixture.h"

int main(int argc, char** argv) {
    const bool meridian60 = argc > 1 && std::string(argv[1]) == "--meridian-60";
    if (meridian60) --argc, ++argv;
    if (argc != 2 && argc != 3) {
        std::fputs("usage: qgis_make_project [--meridian-60] DIR [CONNINFO]\n", stderr);
        return 2;
    }
    const HeadlessQgis qgis(argc, argv);
    int result = 0;
    {
        const QString dir = QString::fromLocal8Bit(argv[1]);
        const auto write = [&](QgsProject& project) {
            if (!project.write(dir + QStringLiteral("/project.qgs"))) {
                std::fprintf(stderr, "cannot write %s/project.qgs\n", argv[1]);
                result = 1;
            }
        };
        try {
            if (argc == 3) {
                postgisfixture::Project data(argv[2], dir);
                write(data.project);
            } else {
                qgisfixture::Project data(dir);
                if (meridian60)
                    for (const char* name : {"trails", "gauges"}) data.project.removeMapLayer(data.Layer(name).id());
                write(data.project);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qgis_make_project: %s\n", e.what());
            result = 1;
        }
    }
    return result;
}
