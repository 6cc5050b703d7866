// Saves a picture of the host's window on a database, the way a person sees
// it: gishost_screenshot DB OUT.png [--show-all]. Run it on a display or
// with QT_QPA_PLATFORM=offscreen; the database is only read.
#include <QApplication>
#include <QSaveFile>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "MainWindow.h"
#include "MapCanvas.h"
#include "Model.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fputs("usage: gishost_screenshot DB OUT.png [--show-all]\n", stderr);
        return 2;
    }
    try {
        // A copy, so that moving the view leaves the database as it was.
        const auto copy = std::filesystem::temp_directory_path() / "gishost_screenshot.sqlite";
        std::filesystem::copy_file(argv[1], copy, std::filesystem::copy_options::overwrite_existing);
        gishost::Host host(std::make_unique<gishost::Store>(copy.string()));
        gishost::MainWindow window(host);
        window.setWindowTitle(QStringLiteral("gishost — %1").arg(QString::fromLocal8Bit(argv[1])));
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) return 1;
        if (argc > 3 && std::strcmp(argv[3], "--show-all") == 0) window.Canvas().ShowAll();
        QTest::qWait(200);
        const QPoint middle = window.Canvas().rect().center();
        QTest::mouseMove(&window.Canvas(), middle);  // fills in the pointer's position
        QTest::qWait(100);
        // Whole or not at all: an earlier picture stays until the new one is on disk.
        QSaveFile out(QString::fromLocal8Bit(argv[2]));
        const bool saved = out.open(QIODevice::WriteOnly) && window.grab().save(&out, "PNG") && out.commit();
        std::filesystem::remove(copy);
        if (!saved)
            throw std::runtime_error("cannot write " + std::string(argv[2]) + ": " + out.errorString().toStdString());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gishost_screenshot: %s\n", e.what());
        return 1;
    }
}
