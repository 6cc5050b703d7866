// Surveyors' lists of points through msk74-convert --xy: a list written
// back as a list and into a GeoPackage, beside the same points from an
// SK-42 GeoPackage; wall time (the best of three), points a second and the
// process's peak memory.
// Usage: list_bench [POINTS...]   (default: 100000 1000000)
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ProcessRun.h"

namespace {

namespace fs = std::filesystem;

// SK-42 6° zone 11 (false easting 11,500,000 m), near its meridian.
constexpr int kZone11 = 28411;

double Northing(long i) { return 6100000.0 + static_cast<double>(i % 997) * 40.125 + static_cast<double>(i) * 1e-3; }
double Easting(long i) { return 11440000.0 + static_cast<double>(i / 997 % 1000) * 60.25; }
double Height(long i) { return 150.0 + static_cast<double>(i % 1000) * 0.1; }

// "N;X;Y;H" with a header, decimal commas, millimetres and centimetres.
void MakeList(const std::string& path, long points) {
    // Binary mode keeps each "\n" a single byte on every platform, so the file size printed later
    // is exactly what was formatted.
    std::ofstream out(path, std::ios::binary);
    out << "N;X;Y;H\n";
    char line[128];
    for (long i = 1; i <= points; ++i) {
        // Northing to three decimals (millimetres), easting to two (centimetres), height to one.
        // Point 998 gives "998;6100041.123;11440060.25;249.8" before the commas go in.
        std::snprintf(line, sizeof line, "%ld;%.3f;%.2f;%.1f\n", i, Northing(i), Easting(i), Height(i));
        // Only the numbers carry a '.', since the point number is an integer and the header has
        // none, so this turns exactly the decimal separators into commas.
        for (char* c = line; *c; ++c)
            if (*c == '.') *c = ',';
        out << line;
    }
    // Stream errors stick, so one check after the loop catches a failed write on any line.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The same points as an SK-42 GeoPackage, the fields as texts.
void MakeGeoPackage(const std::string& path, long points) {
    // Drivers must be registered before the "GPKG" lookup below can find one.
    GDALAllRegister();
    // A raster size of 0 x 0 with no bands makes a vector-only dataset.
    GDALDatasetUniquePtr ds(
        GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRSpatialReference srs;
    srs.importFromEPSG(kZone11);
    // The 2.5D point type keeps each height in the geometry as well as in the "H" text field.
    OGRLayer* layer = ds->CreateLayer("points", &srs, wkbPoint25D, nullptr);
    for (const char* name : {"N", "X", "Y", "H"}) {
        OGRFieldDefn field(name, OFTString);
        layer->CreateField(&field);
    }
    // All features go in one transaction, not one commit per feature.
    ds->StartTransaction();
    for (long i = 1; i <= points; ++i) {
        OGRFeature f(layer->GetLayerDefn());
        // std::to_string writes six decimals with a '.', so these texts differ in form from the
        // list's decimal commas.
        f.SetField(0, std::to_string(i).c_str());
        f.SetField(1, std::to_string(Northing(i)).c_str());
        f.SetField(2, std::to_string(Easting(i)).c_str());
        f.SetField(3, std::to_string(Height(i)).c_str());
        // OGRPoint takes x, y, z, so easting comes first here and northing second.
        OGRPoint point(Easting(i), Northing(i), Height(i));
        f.SetGeometry(&point);
        if (layer->CreateFeature(&f) != OGRERR_NONE) throw std::runtime_error("cannot write " + path);
    }
    ds->CommitTransaction();
}

using benchrun::Once;
using benchrun::Run;

void Measure(const fs::path& dir, long points) {
    const std::string list = (dir / "points.txt").string(), gpkg = (dir / "points.gpkg").string();
    MakeList(list, points);
    MakeGeoPackage(gpkg, points);
    std::printf("%ld points: a list of %.1f MB (N;X;Y;H, decimal commas, a header)\n", points,
                static_cast<double>(fs::file_size(list)) / 1e6);
    // The arguments shared by every run. Each run's own words and its "--output" are appended
    // after these in the loop below.
    const std::vector<std::string> common = {CONVERT_PATH, "--quiet", "--zone", "2"};
    const struct {
        const char* what;
        std::vector<std::string> words;
        std::string output;
    } runs[] = {
        {"list -> list (.txt)", {"--source-crs", "EPSG:28411", "--xy", "X,Y,H", list}, (dir / "out.txt").string()},
        {"list -> GeoPackage", {"--source-crs", "EPSG:28411", "--xy", "X,Y,H", list}, (dir / "out.gpkg").string()},
        {"GeoPackage -> GeoPackage", {gpkg}, (dir / "same.gpkg").string()},
    };
    for (const auto& r : runs) {
        // Seconds start high and keep the minimum, peak memory starts at zero and keeps the
        // maximum. The report therefore pairs the best time with the worst memory of the three
        // runs.
        Run best{1e9, 0};
        for (int i = 0; i < 3; ++i) {
            // The old output is removed before each run so no run ever starts with an earlier
            // result on disk.
            fs::remove_all(r.output);
            std::vector<std::string> words = common;
            words.insert(words.end(), r.words.begin(), r.words.end());
            words.insert(words.end(), {"--output", r.output});
            const Run run = Once(words);
            best.seconds = std::min(best.seconds, run.seconds);
            best.peakKiB = std::max(best.peakKiB, run.peakKiB);
        }
        // Peak KiB / 1024 gives the MB column, and KiB * 1024 / points gives bytes per point. For
        // example, 102400 KiB over 100000 points gives 100.0 MB and 1048.6 B/point.
        std::printf("  %-26s %7.3f s %6.2f M points/s  peak RSS %7.1f MB (%6.1f B/point)\n", r.what, best.seconds,
                    static_cast<double>(points) / best.seconds / 1e6, static_cast<double>(best.peakKiB) / 1024.0,
                    static_cast<double>(best.peakKiB) * 1024.0 / static_cast<double>(points));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {100000, 1000000};
    // The process id in the folder name keeps concurrent runs from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("list_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        for (long points : sizes) Measure(dir, points);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "list_bench: %s\n", e.what());
        // The folder is removed on failure as well, before returning 1.
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    std::printf(
        "(times: the best of three runs on this machine, with its other load; B/point: peak RSS over points)\n");
}
