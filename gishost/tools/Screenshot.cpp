// Saves a picture of the host's window on a database, the way a person sees
// it: gishost_screenshot DB OUT.png [--show-all]. Run it on a display or
// with QT_QPA_PLATFORM=offscreen; the database is only read.
#include <QApplication>
#include <QSaveFile>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "gishost/store/Store.h"
#include "gishost/window/MainWindow.h"
#include "gishost/window/MapCanvas.h"
#include "hostmodel/model/Model.h"

namespace {

bool Shoot(const std::string& db, const char* title, const char* picture, bool showAll) {
    hostmodel::Host host(std::make_unique<gishost::Store>(db));
    gishost::MainWindow window(host);
    window.setWindowTitle(QStringLiteral("gishost — %1").arg(QString::fromLocal8Bit(title)));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    if (showAll) window.Canvas().ShowAll();
    QTest::qWait(200);
    QTest::mouseMove(&window.Canvas(), window.Canvas().rect().center());  // fills in the pointer's position
    QTest::qWait(100);
    // Whole or not at all: an earlier picture stays until the new one is on disk.
    QSaveFile out(QString::fromLocal8Bit(picture));
    if (out.open(QIODevice::WriteOnly) && window.grab().save(&out, "PNG") && out.commit()) return true;
    throw std::runtime_error("cannot write " + std::string(picture) + ": " + out.errorString().toStdString());
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fputs("usage: gishost_screenshot DB OUT.png [--show-all]\n", stderr);
        return 2;
    }
    // A copy, so that moving the view leaves the database as it was; removed
    // once the host that writes the view into it is gone.
    const auto copy = std::filesystem::temp_directory_path() / "gishost_screenshot.sqlite";
    try {
        std::filesystem::copy_file(argv[1], copy, std::filesystem::copy_options::overwrite_existing);
        const bool saved = Shoot(copy.string(), argv[1], argv[2], argc > 3 && std::strcmp(argv[3], "--show-all") == 0);
        std::filesystem::remove(copy);
        return saved ? 0 : 1;
    } catch (const std::exception& e) {
        std::filesystem::remove(copy);
        std::fprintf(stderr, "gishost_screenshot: %s\n", e.what());
        return 1;
    }
}
