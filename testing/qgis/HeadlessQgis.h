// QGIS's application without a GUI, for the tests and the programs that
// make their projects: its settings in a folder of the run's own, QGIS's
// providers loaded; both gone with the object.
#pragma once

#include <QTemporaryDir>

#include <qgsapplication.h>

class HeadlessQgis {
public:
    HeadlessQgis(int& argc, char** argv)
        : offscreen_(qputenv("QT_QPA_PLATFORM", "offscreen")), app_(argc, argv, false, profile_.path()) {
        QgsApplication::setPrefixPath(QStringLiteral("/usr"), true);
        QgsApplication::initQgis();
    }
    ~HeadlessQgis() { QgsApplication::exitQgis(); }
    HeadlessQgis(const HeadlessQgis&) = delete;
    HeadlessQgis& operator=(const HeadlessQgis&) = delete;

private:
    bool offscreen_;  // set before the application starts: QGIS needs no screen here
    QTemporaryDir profile_;
    QgsApplication app_;
};
