// Writes the tests' QGIS project and its GIS files into a folder, for a test
// that starts QGIS itself (the project file is what QGIS is given).
// Usage: qgis_make_project DIR   (writes DIR/project.qgs)
#include <QTemporaryDir>

#include <qgsapplication.h>

#include <cstdio>

#include "qgishost/tests/QgisFixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: qgis_make_project DIR\n", stderr);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir profile;
    QgsApplication app(argc, argv, false, profile.path());
    QgsApplication::setPrefixPath(QStringLiteral("/usr"), true);
    QgsApplication::initQgis();
    int result = 0;
    {
        const QString dir = QString::fromLocal8Bit(argv[1]);
        qgisfixture::Project data(dir);
        if (!data.project.write(dir + QStringLiteral("/project.qgs"))) {
            std::fprintf(stderr, "cannot write %s/project.qgs\n", argv[1]);
            result = 1;
        }
    }
    QgsApplication::exitQgis();
    return result;
}
