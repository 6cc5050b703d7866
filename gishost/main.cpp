// gishost: the stand-in host. Owns a SQLite database and publishes its
// object model on the session bus until SIGINT, SIGTERM or its window closes.
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QRect>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "Adaptor.h"
#include "Files.h"
#include "Json.h"
#include "MainWindow.h"
#include "Model.h"
#include "Store.h"

namespace {

using gishost::Dataset;
using gishost::Store;

constexpr char kUsage[] =
    "usage: gishost --db FILE [--headless | --geometry WxH+X+Y]\n"
    "                                            serve FILE on the session bus until stopped\n"
    "       gishost --db FILE --import DATA.json replace FILE's content with DATA.json\n"
    "       gishost --db FILE --export DATA.json write FILE's content to DATA.json\n"
    "A FILE that does not exist is created with the sample data set.\n"
    "One gishost at a time works on a FILE; others refuse it while it does.\n"
    "Serving shows the maps in a window (at the given place and size); --headless serves without one.\n";

struct Options {
    std::string db, importFile, exportFile;
    bool headless = false;
    QRect geometry;  // the window's inner rectangle; null for the default
    bool Serving() const { return importFile.empty() && exportFile.empty(); }
    bool Windowed() const { return Serving() && !headless; }
};

// "WxH+X+Y"; an invalid (not null) rectangle when the text is not one.
QRect ParseGeometry(const char* text) {
    int width = 0, height = 0, x = 0, y = 0;
    char end = 0;
    if (std::sscanf(text, "%dx%d+%d+%d%c", &width, &height, &x, &y, &end) != 4 || width <= 0 || height <= 0)
        return QRect(0, 0, -1, -1);
    return QRect(x, y, width, height);
}

bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            options.headless = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        if (arg == "--db")
            options.db = argv[++i];
        else if (arg == "--import")
            options.importFile = argv[++i];
        else if (arg == "--export")
            options.exportFile = argv[++i];
        else if (arg == "--geometry")
            options.geometry = ParseGeometry(argv[++i]);
        else
            return false;
    }
    if (!options.geometry.isNull() && !options.geometry.isValid()) return false;
    return !options.db.empty() && (options.importFile.empty() || options.exportFile.empty());
}

void CreateSample(const std::string& path) {
    Store(path).Replace(gishost::SampleDataset());
    std::printf("gishost: created %s with the sample data set\n", path.c_str());
}

int signalPipe[2];

void OnSignal(int) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop from a notifier, outside the handler.
void QuitOnSignals(QCoreApplication& app) {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Qt ends the process when it finds no display; say what to do instead.
bool HaveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

std::unique_ptr<gishost::MainWindow> OpenWindow(gishost::Host& host, const std::string& path, const QRect& geometry) {
    auto window = std::make_unique<gishost::MainWindow>(host);
    window->setWindowTitle(QStringLiteral("gishost — %1").arg(QString::fromStdString(path)));
    if (!geometry.isNull()) window->setGeometry(geometry);
    window->show();
    return window;
}

int Serve(QCoreApplication& app, const Options& options) {
    const std::string& path = options.db;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "gishost: no session bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    gishost::Host host(std::make_unique<Store>(path));
    gishost::FaultPlan faults;
    faults.SetExitHandler([] { ::_exit(3); });
    gishost::Adaptor adaptor(host, faults, bus);
    if (!adaptor.Register()) {
        std::fprintf(stderr, "gishost: cannot register the host's objects: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    if (!bus.registerService(gishost::kServiceName)) {
        std::fprintf(stderr, "gishost: another host already owns %s on this bus\n", gishost::kServiceName);
        return 1;
    }
    QuitOnSignals(app);
    auto window = options.headless ? nullptr : OpenWindow(host, path, options.geometry);
    std::printf("gishost: serving %s on the session bus; stop with Ctrl+C%s\n", path.c_str(),
                window ? " or by closing the window" : "");
    std::fflush(stdout);
    app.exec();
    window.reset();
    bus.unregisterService(gishost::kServiceName);
    return 0;
}

// fresh: the database file is new and empty; cleared once it holds a database.
int Run(QCoreApplication& app, const Options& options, bool& fresh) {
    if (!options.importFile.empty()) {
        Store(options.db).Replace(gishost::ReadJsonFile(options.importFile));  // one transaction: all or nothing
        fresh = false;
        std::printf("gishost: imported %s into %s\n", options.importFile.c_str(), options.db.c_str());
        return 0;
    }
    if (fresh) CreateSample(options.db);
    fresh = false;
    if (!options.exportFile.empty()) {
        gishost::WriteJsonFile(Store(options.db).Load(), options.exportFile);
        std::printf("gishost: exported %s to %s\n", options.db.c_str(), options.exportFile.c_str());
        return 0;
    }
    return Serve(app, options);
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file size limit a write then fails like one on a full disk and
    // is reported, rather than ending the process half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.Windowed() && !HaveDisplay()) {
        std::fputs("gishost: no display for the window (DISPLAY is not set); serve with --headless\n", stderr);
        return 1;
    }
    bool fresh = false;
    try {
        // Before anything reads or writes the file, for as long as the process lives.
        fresh = gishost::LockDatabaseFile(options.db);
        std::unique_ptr<QCoreApplication> app;
        if (options.Windowed())
            app = std::make_unique<QApplication>(argc, argv);
        else
            app = std::make_unique<QCoreApplication>(argc, argv);
        return Run(*app, options, fresh);
    } catch (const std::exception& e) {
        if (fresh) gishost::RemoveDatabaseFile(options.db);  // a failure leaves no new file behind
        std::fprintf(stderr, "gishost: %s\n", e.what());
        return 1;
    }
}
