// msk74-convert: SK-42 GIS files and tables into MSK-74 with the tool's own
// numbers. Exit codes: 0 done, 1 refused (nothing written), 2 usage, 130
// stopped by a signal (nothing written).
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "convert/Convert.h"
#include "convert/ProgressBar.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "gis/Staging.h"
#include "version/Version.h"

namespace {

// The text of --help; the zones from the geodesy's table.
std::string UsageText() {
    // The help is built as one literal holding the placeholder ZONES, which the return below swaps
    // for the zone list from gis::Msk74ZoneTexts, so the help always names the zones the geodesy's
    // table holds.
    std::string text =
        "usage: msk74-convert --zone N [OPTION...] SOURCE [LAYER...] [SOURCE [LAYER...]...] --output TARGET\n"
        "       msk74-convert --zone N --list [OPTION...] SOURCE [LAYER...]...\n"
        "       msk74-convert --version | --help\n"
        "\n"
        "Converts the layers of the SK-42 Gauss-Kruger sources (anything GDAL reads as vectors, PG:\n"
        "connection strings included) into the MSK-74 zone, every field and feature kept. LAYER names\n"
        "a layer of the SOURCE before it (default: all of them, a folder's in name order).\n"
        "  --zone N             the MSK-74 zone: ZONES\n"
        "  --meridian M         the sources' axial meridian in degrees, checked against their CRS\n"
        "  --output TARGET      a file (one per layer in a folder for one-layer formats) or PG:...\n"
        "  --format DRIVER      a GDAL driver (GPKG, \"ESRI Shapefile\", ...); default: by TARGET's extension\n"
        "  --source-crs CRS     the sources' CRS where they state none (EPSG:2536, WKT, a PROJ string);\n"
        "                       a source that states another is refused\n"
        "  --overwrite          replace a TARGET (or its files, or tables) that exists\n"
        "  --xy X,Y[,H]         each SOURCE is a list of points, one a line (N;X;Y;H, separated by ';',\n"
        "                       tabs or ','; decimal comma or point; a header line or none): X the\n"
        "                       northing, Y the easting, H a height, in the columns named by the header\n"
        "                       or numbered from 1; needs --source-crs. Into a .csv or .txt (or --format\n"
        "                       CSV) the list is written back as it was, X and Y converted\n"
        "  --list               say what would be converted (layers, CRS, meridian, features, vertices,\n"
        "                       targets) and write nothing\n"
        "  --jobs N             threads converting vertices (default: the machine's cores)\n"
        "  --quiet              no progress bar and no summary (notes on the sources still shown)\n"
        "  --version            print the program's version and exit\n"
        "  --help               print this text and exit\n"
        "As GDAL's own tools take them (a NAME the driver does not list is refused):\n"
        "  -oo NAME=VALUE       an open option of every source\n"
        "  -doo NAME=VALUE      an open option of a PG: target\n"
        "  -lco NAME=VALUE      a creation option of every target layer\n"
        "  -dsco NAME=VALUE     a creation option of a target file\n"
        "  -nln NAME            the one source layer's name in the target\n"
        "  -where SQL           only the features this attribute filter keeps\n"
        "  -spat XMIN YMIN XMAX YMAX\n"
        "                       only the features meeting this box, in the sources' CRS\n"
        "  -select FIELD,...    only these fields, in this order\n"
        "\n"
        "Exit status: 0 converted (or listed); 1 refused, nothing written (the message names the source,\n"
        "layer and feature); 2 a usage error; 130 stopped by a signal, nothing written.\n"
        "\n"
        "Examples:\n"
        "  msk74-convert --zone 2 roads.shp --output roads-msk.gpkg\n"
        "  msk74-convert --zone 1 city.gpkg roads parcels --output msk/ --format \"ESRI Shapefile\"\n"
        "  msk74-convert --zone 3 --source-crs EPSG:2536 -oo X_POSSIBLE_NAMES=E -oo Y_POSSIBLE_NAMES=N \\\n"
        "                points.csv --output points-msk.gpkg -nln points\n"
        "  msk74-convert --zone 2 'PG:dbname=gis' --output 'PG:dbname=gis active_schema=msk'\n"
        "  msk74-convert --zone 2 --source-crs EPSG:28411 --xy 2,3,4 points.txt --output points-msk.txt\n";
    // The 5 is the length of "ZONES"; find returns where the placeholder starts, and replace puts
    // the zone texts in its place.
    return text.replace(text.find("ZONES"), 5, gis::Msk74ZoneTexts());
}

// Ctrl+C or a TERM: the run stops at the next batch (or its wait on a PG
// table's lock is cancelled) and takes its work files with it, rather than
// leaving them to the next run.
std::atomic<bool> stopRequested{false};
// The handler only sets the atomic flag; the conversion reads it through options.stop and stops at
// its next check, so no work is done inside the signal handler itself.
extern "C" void RequestStop(int) { stopRequested = true; }

// Installed only for a real conversion, never for --help, --version or --list, which write nothing
// and need no cleanup.
void CatchStops() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    // SIGHUP is caught as well, so closing the terminal stops the run the same way Ctrl+C does,
    // work files removed.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    // A write past the file size limit fails as on a full disk, refused like
    // any failed write and named, rather than ending the process.
    gis::CatchFileSizeLimit();
}

// Thrown by the parsing here; main prints why with the help text and exits 2, as it does for
// convert::UsageError.
struct Usage {
    std::string why;
};

// A word after a source that names one of its layers: not an option, not
// a connection string, not a path that exists.
bool IsLayerOf(const convert::Options& options, std::string_view word) {
    // The error_code overload of exists returns false instead of throwing. A word before any
    // source is always a source; after one, a word that names no existing path and is not a PG:
    // string is a layer of the last source.
    std::error_code error;
    return !options.sources.empty() && !word.starts_with("PG:") &&
           !std::filesystem::exists(std::filesystem::path(word), error);
}

// The whole text must be a finite number: "" fails by the empty check, "12.5x" leaves end on 'x',
// and "inf" or "nan" fail isfinite; each is a usage error.
double Coordinate(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(value)) throw Usage{"-spat " + text + ": not a number"};
    return value;
}

// Every comma splits, empties kept: "a,,b" gives {"a", "", "b"}, "" gives {""}, and "a," ends with
// an empty name.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> names;
    for (std::size_t from = 0;;) {
        const std::size_t comma = list.find(',', from);
        // When no comma is left, comma is npos and substr takes the rest of the text.
        names.push_back(list.substr(from, comma - from));
        if (comma == std::string::npos) return names;
        from = comma + 1;
    }
}

// quiet and list come back through references because they steer main, not the conversion.
// Arguments are taken left to right; a word that is not an option is a source or a layer of the
// source before it.
convert::Options Parse(int argc, char** argv, bool& quiet, bool& list) {
    convert::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as this option's value and moves i past it, so the loop does not
        // read it again; at the end of argv it is a usage error.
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
        else if (arg == "--format" || arg == "-f")
            options.format = value();
        else if (arg == "--xy")
            options.xy = convert::ParseXyColumns(value());
        else if (arg == "--source-crs" || arg == "-s_srs")
            options.sourceCrs = value();
        else if (arg == "--overwrite")
            options.overwrite = true;
        else if (arg == "--quiet" || arg == "-q")
            quiet = true;
        else if (arg == "--list")
            list = true;
        else if (arg == "-oo")
            options.openOptions.push_back(value());
        else if (arg == "-doo")
            options.targetOpenOptions.push_back(value());
        else if (arg == "-lco")
            options.layerCreationOptions.push_back(value());
        else if (arg == "-dsco")
            options.datasetCreationOptions.push_back(value());
        else if (arg == "-nln")
            options.newLayerName = value();
        else if (arg == "-where")
            options.where = value();
        else if (arg == "-select")
            options.select = Split(value());
        else if (arg == "-spat") {
            // The four values follow -spat in order XMIN YMIN XMAX YMAX; "-spat 10 20 5 30" is
            // refused since 10 is not below 5, and equal bounds are refused too.
            std::array<double, 4> box{};
            for (double& v : box) v = Coordinate(value());
            if (!(box[0] < box[2] && box[1] < box[3]))
                throw Usage{"-spat: give XMIN YMIN XMAX YMAX, each min below its max"};
            options.spatialFilter = box;
        } else if (arg == "--jobs") {
            // Base 10 and the whole text: "4x" stops end on 'x', "0" and "300" fall outside 1 to
            // 256, and "-1" wraps to a huge unsigned value that exceeds 256.
            const std::string n = value();
            char* end = nullptr;
            const unsigned long jobs = std::strtoul(n.c_str(), &end, 10);
            if (n.empty() || *end || jobs < 1 || jobs > 256) throw Usage{"--jobs " + n + ": give 1 to 256 threads"};
            options.jobs = static_cast<unsigned>(jobs);
        } else if (arg == "--help" || arg == "-h") {
            // --help and --version exit at once, so arguments after them are never read and --zone
            // is not needed; an error in an earlier argument has already been thrown.
            std::fputs(UsageText().c_str(), stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("msk74-convert %s\n", version::kVersion);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-' && arg.substr(0, 3) != "PG:")
            throw Usage{"unknown option " + std::string(arg)};
        else if (IsLayerOf(options, arg))
            options.sourceLayers.back().emplace_back(arg);
        else {
            options.sources.emplace_back(arg);
            options.sourceLayers.emplace_back();
        }
    }
    // Checked only after every argument, so --zone may stand anywhere on the line.
    if (options.zone.empty()) throw Usage{"give the MSK-74 zone with --zone N"};
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Outside the try, so they exist for the whole of main.
    bool quiet = false, list = false;
    try {
        convert::Options options = Parse(argc, argv, quiet, list);
        // --list returns before signals are caught or a progress bar made; convert::List writes
        // nothing.
        if (list) {
            std::fputs(convert::List(options).c_str(), stdout);
            return 0;
        }
        CatchStops();
        // The flag is handed over as a pointer; RequestStop sets it and the conversion polls it.
        options.stop = &stopRequested;
        // The bar draws only for an interactive stderr without --quiet; it counts time from here,
        // so a run shorter than a second never draws it.
        ProgressBar bar(!quiet && ::isatty(STDERR_FILENO));
        const auto started = std::chrono::steady_clock::now();
        // The callback passes the running counts on; a total of 0 leaves the bar and the time left
        // out, showing counts only.
        const convert::Counts done =
            convert::Convert(options, [&](const convert::Counts& c, std::uint64_t total, bool finishing) {
                bar.Show(c.features, total, c.vertices, finishing);
            });
        // Ends the progress line first, so the notes and the summary start on lines of their own.
        bar.Finish();
        // What the numbers rest on (a datum taken for granted) is said even to scripts.
        for (const auto& note : done.notes) std::fprintf(stderr, "msk74-convert: note: %s\n", note.c_str());
        // Measured from before Convert, so the time includes closing and flushing the target.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!quiet)
            std::fprintf(stderr, "msk74-convert: %s features, %s vertices into MSK-74 zone %s in %.2f s\n",
                         Grouped(done.features).c_str(), Grouped(done.vertices).c_str(), options.zone.c_str(), seconds);
        return 0;
    } catch (const Usage& e) {
        std::fprintf(stderr, "msk74-convert: %s\n\n%s", e.why.c_str(), UsageText().c_str());
        return 2;
    } catch (const convert::Stopped& e) {
        // The leading newline moves off a progress line that may still stand half drawn, since
        // Finish was not reached.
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
