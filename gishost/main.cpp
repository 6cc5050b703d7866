// gishost: the stand-in host. Owns a SQLite database and publishes its
// object model on the session bus until SIGINT, SIGTERM or its window closes.
#include <QApplication>
#include <QCoreApplication>
#include <QRect>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "gis/Crs.h"
#include "gis/GisExport.h"
#include "gis/GisImport.h"
#include "gishost/serve/Controls.h"
#include "gishost/serve/MapCrs.h"
#include "gishost/store/Store.h"
#include "gishost/window/MainWindow.h"
#include "host/server/qt/QtLoop.h"
#include "host/server/Server.h"
#include "hostmodel/files/Files.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "version/Version.h"

namespace {

using hostmodel::Dataset;
using gishost::Store;

// Printed to stderr, with exit status 2, whenever Parse refuses the command line. main then adds
// one more line listing the MSK-74 zone names, so that list always matches what the gis library
// knows.
constexpr char kUsage[] =
    "usage: gishost --db FILE [--headless | --geometry WxH+X+Y]\n"
    "                      serve FILE on the session bus until stopped\n"
    "       gishost --db FILE --import DATA.json\n"
    "                      replace FILE's content with the host's JSON form\n"
    "       gishost --db FILE --import PATH... [--source-crs CRS] [--text-fields A,B]\n"
    "                      [--number-fields C,D] [--skip-unsupported] [--max-import-mb N]\n"
    "                      replace FILE's content with GIS files (any vector format GDAL reads),\n"
    "                      one map a file; their CRS must be SK-42 Gauss-Krüger; reading stops\n"
    "                      when they take more than N MB in the host (default 256)\n"
    "       gishost --db FILE --export DATA.json\n"
    "                      write FILE's content in the host's JSON form\n"
    "       gishost --db FILE --export PATH --crs msk74-ZONE|source|CRS [--format DRIVER]\n"
    "                      write the first project's vector maps to a GIS file, saying what the\n"
    "                      stored coordinates are (the format from PATH's extension or DRIVER)\n"
    "       gishost --version\n"
    "                      print the program's version and exit\n"
    "A FILE that does not exist is created with the sample data set.\n"
    "One gishost at a time works on a FILE; others refuse it while it does.\n"
    "Serving shows the maps in a window (at the given place and size); --headless serves without one.\n";

// The parsed command line. The mode follows from the two file members: import when importFiles
// holds any path, export when exportFile is set, serving otherwise. Parse refuses a command line
// that asks for both import and export.
struct Options {
    std::string db, exportFile;
    std::vector<std::string> importFiles;
    gis::ImportOptions gisImport;
    gis::ExportOptions gisExport;
    bool headless = false;
    QRect geometry;  // the window's inner rectangle; null for the default
    // Serving holds only when neither import nor export was asked for. Windowed adds that
    // --headless was not given; main uses it both for the display check and to choose QApplication
    // over QCoreApplication.
    bool Serving() const { return importFiles.empty() && exportFile.empty(); }
    bool Windowed() const { return Serving() && !headless; }
};

// "WxH+X+Y"; an invalid (not null) rectangle when the text is not one.
QRect ParseGeometry(const char* text) {
    // The trailing %c catches text after Y. For "800x600+10+20" sscanf fills four values and
    // returns 4; for "800x600+10+20px" it also fills end and returns 5, so that text is refused.
    // Negative X or Y are accepted, but a width or height of zero or less is not.
    int width = 0, height = 0, x = 0, y = 0;
    char end = 0;
    if (std::sscanf(text, "%dx%d+%d+%d%c", &width, &height, &x, &y, &end) != 4 || width <= 0 || height <= 0)
        return QRect(0, 0, -1, -1);
    return QRect(x, y, width, height);
}

// "A,B" into its names; "" names none. At most two.
std::optional<std::vector<std::string>> FieldNames(const std::string& text) {
    // The list starts with one empty name, so text without a comma yields exactly one name. "A,B"
    // gives {"A", "B"}, "A" gives {"A"}, and "A,B,C" gives three names.
    std::vector<std::string> names(1);
    for (char c : text) {
        if (c == ',')
            names.emplace_back();
        else
            names.back().push_back(c);
    }
    // More than two names is refused, and Parse then fails so the usage is printed.
    if (names.size() > 2) return std::nullopt;
    return names;
}

// Arguments are read left to right in one pass. The two value-less flags are handled before the
// check that a value follows, so a value-taking flag in last place fails. importOnly and
// exportOnly mark options that mean something only in one mode, and the command line is refused
// when that mode was not asked for.
bool Parse(int argc, char** argv, Options& options) {
    bool importOnly = false, exportOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            options.headless = true;
            continue;
        }
        if (arg == "--skip-unsupported") {
            // --skip-unsupported both sets the import option and marks the command line as
            // import-only, through the chained assignment.
            options.gisImport.skipUnsupported = importOnly = true;
            continue;
        }
        // Each flag handled below takes at least one value. With nothing after it, the whole
        // command line is refused.
        if (i + 1 >= argc) return false;
        if (arg == "--db") {
            options.db = argv[++i];
        } else if (arg == "--import") {
            // --import takes every following argument up to the next one starting with "--". For
            // example, "--import a.shp b.gpkg --db x" collects two paths. A repeated --import
            // appends to the same list.
            while (i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--")
                options.importFiles.push_back(argv[++i]);
        } else if (arg == "--export") {
            options.exportFile = argv[++i];
        } else if (arg == "--geometry") {
            // A malformed value is not refused here but after the loop, so a later --geometry
            // replaces an earlier one.
            options.geometry = ParseGeometry(argv[++i]);
        } else if (arg == "--source-crs") {
            options.gisImport.sourceCrs = argv[++i];
            importOnly = true;
        } else if (arg == "--text-fields" || arg == "--number-fields") {
            auto names = FieldNames(argv[++i]);
            if (!names) return false;
            (arg == "--text-fields" ? options.gisImport.textFields : options.gisImport.numberFields) = names;
            importOnly = true;
        } else if (arg == "--max-import-mb") {
            char* end = nullptr;
            const char* text = argv[++i];
            // errno is cleared so that an ERANGE set by strtoull is not confused with an earlier
            // error.
            errno = 0;
            const unsigned long long mb = std::strtoull(text, &end, 10);
            // The first character must be a digit, which excludes the leading space and sign that
            // strtoull would otherwise accept; with "-1" it would wrap to a huge value. The whole
            // text must also be consumed, and the value must lie in 1..2^30. So "256" passes,
            // while "256k", "0" and " 5" fail.
            if (*text < '0' || *text > '9' || *end || errno || mb == 0 || mb > (1ull << 30)) return false;
            options.gisImport.maxMb = mb;
            importOnly = true;
        } else if (arg == "--crs") {
            options.gisExport.crs = argv[++i];
            exportOnly = true;
        } else if (arg == "--format") {
            options.gisExport.format = argv[++i];
            exportOnly = true;
        } else {
            return false;
        }
    }
    // Only a --geometry that was given but could not be read is refused.
    if (!options.geometry.isNull() && !options.geometry.isValid()) return false;
    if (importOnly && options.importFiles.empty()) return false;
    if (exportOnly && options.exportFile.empty()) return false;
    // --db is required in every mode, and import and export cannot be combined. A command line
    // with neither one serves.
    return !options.db.empty() && (options.importFiles.empty() || options.exportFile.empty());
}

// Writes the sample through a Store that lives only for this statement, in Replace's single
// transaction.
void CreateSample(const std::string& path) {
    Store(path).Replace(hostmodel::SampleDataset());
    std::printf("gishost: created %s with the sample data set\n", path.c_str());
}

// The two ends of a socket pair. The handler writes one byte into [1], and a notifier watching [0]
// turns that byte into a quit inside the event loop.
int signalPipe[2];

void OnSignal(int) {
    // Only write, which POSIX lists as async-signal-safe, runs in the handler. Its result is
    // ignored because nothing could be reported from here.
    char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop from a notifier, outside the handler.
void QuitOnSignals(QCoreApplication& app) {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe);
    // The notifier is a child of the application object and is deleted with it.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // The action is zero-initialised, so no flags such as SA_RESTART are set. The empty mask
    // blocks no other signals while the handler runs.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Until these calls, SIGINT and SIGTERM keep their default action and end the process at once.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Qt ends the process when it finds no display; say what to do instead.
bool HaveDisplay() {
    // A non-empty value of any one of these counts as a display. QT_QPA_PLATFORM counts because it
    // can name a platform that needs no display server, such as offscreen.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

// The caller owns the returned window, and Serve destroys it once the event loop returns. The
// geometry is applied only when --geometry was given; otherwise the window takes its default size.
std::unique_ptr<gishost::MainWindow> OpenWindow(hostmodel::Host& host, const std::string& path, const QRect& geometry) {
    auto window = std::make_unique<gishost::MainWindow>(host);
    window->setWindowTitle(QStringLiteral("gishost — %1").arg(QString::fromStdString(path)));
    if (!geometry.isNull()) window->setGeometry(geometry);
    window->show();
    return window;
}

// The order of steps matters here. The host owns a Store on the file, the server is built on the
// host with the fault callback, and the control methods are added before Start. Only after a
// successful Start are the event loop hookup, the signal pipe and the window set up. A Start
// failure returns 1 with nothing served; otherwise 0 is returned once the loop ends.
int Serve(QCoreApplication& app, const Options& options) {
    const std::string& path = options.db;
    hostmodel::Host host(std::make_unique<Store>(path));
    // MapAxialMeridian lets the host answer a layer's axial meridian from the CRS stored with its
    // map.
    host.KnowLayerCrs(gishost::MapAxialMeridian);
    tavrel::FaultPlan faults;
    // When the fault plan calls for an exit, the process ends with status 3 through _exit,
    // skipping destructors and atexit handlers.
    faults.SetExitHandler([] { ::_exit(3); });
    // Through this callback the server gives the fault plan an operation name and a call number.
    // It is the same plan that the control methods configure.
    tavrel::server::Server server(host, [&faults](std::string_view op, std::uint64_t call) { faults(op, call); });
    server.AddControls(gishost::Controls(host, faults));
    try {
        server.Start();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "gishost: %s\n", e.what());
        return 1;
    }
    tavrel::server::QtLoop loop(server);
    QuitOnSignals(app);
    // In headless mode window stays null, which also drops the "closing the window" hint below.
    auto window = options.headless ? nullptr : OpenWindow(host, path, options.geometry);
    std::printf("gishost: serving %s on the session bus; stop with Ctrl+C%s\n", path.c_str(),
                window ? " or by closing the window" : "");
    // Flushed so that a script reading stdout through a pipe sees this line before the loop
    // blocks.
    std::fflush(stdout);
    app.exec();
    // The window is destroyed here, after the loop ends and before the loop object, the server and
    // the host it shows are destroyed.
    window.reset();
    return 0;
}

// Running out of memory is said with the file, as any other failure of it.
Dataset ReadJson(const std::string& path) {
    try {
        return hostmodel::ReadJsonFile(path);
    } catch (const std::bad_alloc&) {
        // Rethrown as runtime_error naming the JSON file, so main's general handler prints this
        // message rather than the out-of-memory line that names the database.
        throw std::runtime_error(path + ": out of memory while reading it; nothing imported");
    }
}

// The host's JSON form comes alone; anything else is read through GDAL.
// The database itself, by any name, is no input.
void Import(const Options& options) {
    // Nothing is read or written until all paths pass these checks. A single path refused refuses
    // the whole import.
    const auto& paths = options.importFiles;
    const gis::KeptFiles database(options.db);
    for (const auto& path : paths)
        if (const std::string what = database.Holds(path); !what.empty())
            throw std::runtime_error(path + " is " + what + ", which cannot be imported into itself; nothing imported");
    // The first path in the host's JSON form is found. If it is mixed with any other path, the
    // import is refused.
    const auto json = std::find_if(paths.begin(), paths.end(), gis::IsHostJson);
    if (json != paths.end() && paths.size() > 1)
        throw std::runtime_error(*json + " is in the host's JSON form, which is imported alone");
    if (json != paths.end()) {
        // With one path, that path is the JSON file.
        Store(options.db).Replace(ReadJson(paths[0]));  // one transaction: all or nothing
        std::printf("gishost: imported %s into %s\n", paths[0].c_str(), options.db.c_str());
        return;
    }
    // All GIS files are read into memory before the database is touched, so a failure while
    // reading any of them leaves FILE as it was. The notes are printed only after the write
    // succeeds.
    auto result = gis::ImportGisFiles(paths, options.gisImport);
    Store(options.db).Replace(result.data);
    for (const auto& note : result.notes) std::printf("gishost: %s\n", note.c_str());
    std::printf("gishost: imported %zu file%s into %s\n", paths.size(), paths.size() == 1 ? "" : "s",
                options.db.c_str());
}

// Never over the database it reads, nor over what is not a regular file.
void Export(const Options& options) {
    // IsGisExport decides between the host's JSON form and a GIS file, from the path and the
    // export options.
    const auto& path = options.exportFile;
    const auto& gis = options.gisExport;
    const gis::KeptFiles database(options.db);
    if (!gis::IsGisExport(path, gis)) {
        // --crs makes sense only for a GIS file, so a JSON export that carries it is refused
        // before anything is written.
        if (!gis.crs.empty()) throw std::runtime_error("--crs is for GIS files; the host's JSON form has none");
        database.CheckTarget(path);
        // Load validates the data before it is written out.
        const Dataset data = Store(options.db).Load();
        hostmodel::CheckTexts(data);
        hostmodel::WriteJsonFile(data, path);
        std::printf("gishost: exported %s to %s\n", options.db.c_str(), path.c_str());
        return;
    }
    // One line is printed for each file the GIS export reports as written.
    for (const auto& file : gis::ExportGisFiles(Store(options.db).Load(), path, gis, database))
        std::printf("gishost: exported %s to %s (%s)\n", options.db.c_str(), file.c_str(), gis.crs.c_str());
}

// fresh: the database file is new and empty; cleared once it holds a database.
int Run(QCoreApplication& app, const Options& options, bool& fresh) {
    // An import replaces the file outright, so a fresh file never gets the sample. Clearing fresh
    // after success stops main's handlers from deleting the file. If the import throws, fresh is
    // still set and the new file is removed.
    if (!options.importFiles.empty()) {
        Import(options);
        fresh = false;
        return 0;
    }
    // A missing FILE gets the sample data before an export or serving, so exporting a new FILE
    // writes the sample. Once fresh is cleared, a later failure keeps the created file.
    if (fresh) CreateSample(options.db);
    fresh = false;
    if (!options.exportFile.empty()) {
        Export(options);
        return 0;
    }
    return Serve(app, options);
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file size limit a write then fails like one on a full disk and
    // is reported, rather than ending the process half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    // Alone, before any database is locked or created.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        // This is checked before Parse, which does not know --version and would refuse it. Only
        // the exact single argument counts, so "--version --db x" prints the usage.
        std::printf("gishost %s\n", version::kVersion);
        return 0;
    }
    Options options;
    // Exit status is 2 for a bad command line, 1 for any failure, 0 for success, and 3 when the
    // fault plan exits.
    if (!Parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        std::fprintf(stderr, "msk74-ZONE: %s (the MSK-74 zones the tool converts into).\n",
                     gis::Msk74ZoneNames().c_str());
        return 2;
    }
    // Checked before any QApplication exists, because Qt ends the process when it finds no
    // display.
    if (options.Windowed() && !HaveDisplay()) {
        std::fputs("gishost: no display for the window (DISPLAY is not set); serve with --headless\n", stderr);
        return 1;
    }
    // LockDatabaseFile reports whether the file is new and empty. Run clears this flag once the
    // file holds a database.
    bool fresh = false;
    try {
        // Before anything reads or writes the file, for as long as the process lives.
        fresh = hostmodel::LockDatabaseFile(options.db);
        // Built after the lock is taken. The widget-capable QApplication is built only when a
        // window will be shown.
        std::unique_ptr<QCoreApplication> app;
        if (options.Windowed())
            app = std::make_unique<QApplication>(argc, argv);
        else
            app = std::make_unique<QCoreApplication>(argc, argv);
        // fresh is passed by reference, so the handlers below see whether the file still counts as
        // new when they decide to remove it.
        return Run(*app, options, fresh);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must come first or it would
        // never be reached.
        if (fresh) hostmodel::RemoveDatabaseFile(options.db);
        std::fprintf(stderr, "gishost: out of memory working on %s\n", options.db.c_str());
        return 1;
    } catch (const std::exception& e) {
        if (fresh) hostmodel::RemoveDatabaseFile(options.db);  // a failure leaves no new file behind
        std::fprintf(stderr, "gishost: %s\n", e.what());
        return 1;
    }
}
