// msk74-convert: SK-42 GIS files and tables into MSK-74 with the tool's own
// numbers. Exit codes: 0 done, 1 refused (nothing written), 2 usage, 130
// stopped by a signal (nothing written).
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "convert/Convert.h"
#include "convert/ProgressBar.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "gis/Staging.h"
#include "version/Version.h"

namespace {

// The text of --help; the zones from the geodesy's table.
std::string UsageText() {
    std::string text =
        "usage: msk74-convert --zone N [--meridian DEGREES] SOURCE... --output TARGET\n"
        "                     [--format DRIVER] [--source-crs CRS] [--overwrite] [--jobs N] [--quiet]\n"
        "       msk74-convert --version | --help\n"
        "\n"
        "Converts every layer of the SK-42 Gauss-Kruger sources (anything GDAL reads as vectors, PG:\n"
        "connection strings included) into the MSK-74 zone, every field and feature kept.\n"
        "  --zone N           the MSK-74 zone: ZONES\n"
        "  --meridian M       the sources' axial meridian in degrees, checked against their CRS\n"
        "  --output TARGET    a file (one per layer in a folder for one-layer formats) or PG:...\n"
        "  --format DRIVER    a GDAL driver (GPKG, \"ESRI Shapefile\", ...); default: by TARGET's extension\n"
        "  --source-crs CRS   the sources' CRS where they state none (EPSG:2536, WKT, a PROJ string);\n"
        "                     a source that states another is refused\n"
        "  --overwrite        replace a TARGET (or its files, or tables) that exists\n"
        "  --jobs N           threads converting vertices (default: the machine's cores)\n"
        "  --quiet            no progress bar and no summary (notes on the sources still shown)\n"
        "  --version          print the program's version and exit\n"
        "  --help             print this text and exit\n";
    return text.replace(text.find("ZONES"), 5, gis::Msk74ZoneTexts());
}

// Ctrl+C or a TERM: the run stops at the next batch (or its wait on a PG
// table's lock is cancelled) and takes its work files with it, rather than
// leaving them to the next run.
std::atomic<bool> stopRequested{false};
extern "C" void RequestStop(int) { stopRequested = true; }

void CatchStops() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    // A write past the file size limit fails as on a full disk, refused like
    // any failed write and named, rather than ending the process.
    gis::CatchFileSizeLimit();
}

struct Usage {
    std::string why;
};

convert::Options Parse(int argc, char** argv, bool& quiet) {
    convert::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw Usage{std::string(arg) + " needs a value"};
            return argv[++i];
        };
        if (arg == "--zone")
            options.zone = value();
        else if (arg == "--meridian")
            options.meridian = value();
        else if (arg == "--output" || arg == "-o")
            options.output = value();
        else if (arg == "--format")
            options.format = value();
        else if (arg == "--source-crs")
            options.sourceCrs = value();
        else if (arg == "--overwrite")
            options.overwrite = true;
        else if (arg == "--quiet" || arg == "-q")
            quiet = true;
        else if (arg == "--jobs") {
            const std::string n = value();
            char* end = nullptr;
            const unsigned long jobs = std::strtoul(n.c_str(), &end, 10);
            if (n.empty() || *end || jobs < 1 || jobs > 256) throw Usage{"--jobs " + n + ": give 1 to 256 threads"};
            options.jobs = static_cast<unsigned>(jobs);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(UsageText().c_str(), stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("msk74-convert %s\n", version::kVersion);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-' && arg.substr(0, 3) != "PG:")
            throw Usage{"unknown option " + std::string(arg)};
        else
            options.sources.emplace_back(arg);
    }
    if (options.zone.empty()) throw Usage{"give the MSK-74 zone with --zone N"};
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    try {
        convert::Options options = Parse(argc, argv, quiet);
        CatchStops();
        options.stop = &stopRequested;
        ProgressBar bar(!quiet && ::isatty(STDERR_FILENO));
        const auto started = std::chrono::steady_clock::now();
        const convert::Counts done =
            convert::Convert(options, [&](const convert::Counts& c, std::uint64_t total, bool finishing) {
                bar.Show(c.features, total, c.vertices, finishing);
            });
        bar.Finish();
        // What the numbers rest on (a datum taken for granted) is said even to scripts.
        for (const auto& note : done.notes) std::fprintf(stderr, "msk74-convert: note: %s\n", note.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!quiet)
            std::fprintf(stderr, "msk74-convert: %s features, %s vertices into MSK-74 zone %s in %.2f s\n",
                         Grouped(done.features).c_str(), Grouped(done.vertices).c_str(), options.zone.c_str(), seconds);
        return 0;
    } catch (const Usage& e) {
        std::fprintf(stderr, "msk74-convert: %s\n\n%s", e.why.c_str(), UsageText().c_str());
        return 2;
    } catch (const convert::Stopped& e) {
        std::fprintf(stderr, "\nmsk74-convert: %s\n", e.what());
        return 130;
    } catch (const convert::UsageError& e) {
        std::fprintf(stderr, "msk74-convert: %s\n\n%s", e.what(), UsageText().c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "msk74-convert: %s\n", e.what());
        return 1;
    }
}
