// Large GeoPackages through msk74-convert, ogr2ogr reprojecting them with
// PROJ into the same MSK-74 zone, ogr2ogr copying them as they are, and
// gishost's import and export, in the same run: wall time (the best of
// three), vertices a second and peak memory of each process.
// Usage: gis_bench [VERTICES...]   (default: 250000 1000000; and 100,000 points)
//        gis_bench --make FILE VERTICES [points]   (only writes the lines', or points', GeoPackage)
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
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ProcessRun.h"

#include "gis/Crs.h"

namespace {

namespace fs = std::filesystem;

// Builds GeoPackages of a given number of vertices and times external programs on them as separate
// processes. The programs are msk74-convert, ogr2ogr copying and reprojecting, and gishost
// importing and exporting. Each timing is the fastest of three runs, and each memory figure is the
// largest peak of those runs. The figures are printed against ogr2ogr's plain copy from the same
// run. main measures each requested size in order, then a points file. It then prints how peak
// memory grew between consecutive sizes, and it always removes its temporary directory.
constexpr int kVerticesPerLine = 100;

// Lines of 100 vertices with Z and three fields, in SK-42 3° zone 20; or
// points with the same fields.
void MakeGeoPackage(const std::string& path, long vertices, bool points = false) {
    // The drivers must be registered before GetDriverByName can find GPKG.
    GDALAllRegister();
    GDALDatasetUniquePtr ds(
        GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRSpatialReference srs;
    srs.importFromEPSG(2536);
    OGRLayer* layer = ds->CreateLayer(points ? "wells" : "roads", &srs, points ? wkbPoint : wkbLineString25D, nullptr);
    OGRFieldDefn name("name", OFTString), lanes("lanes", OFTInteger), length("length", OFTReal);
    layer->CreateField(&name);
    layer->CreateField(&lanes);
    layer->CreateField(&length);
    // One transaction around all features, so the file is not committed feature by feature.
    ds->StartTransaction();
    // Lines carry 100 vertices each, so 250,000 vertices give 2,500 lines and any remainder is
    // dropped; points get one feature per vertex.
    const long features = points ? vertices : vertices / kVerticesPerLine;
    for (long line = 0; line < features; ++line) {
        OGRFeature f(layer->GetLayerDefn());
        f.SetField(0, ("дорога " + std::to_string(line)).c_str());
        f.SetField(1, static_cast<int>(line % 4));
        f.SetField(2, line * 0.125);
        if (points) {
            // Points lie on a grid 977 wide, 91.25 m apart across and 87.5 m apart down.
            OGRPoint point(20450000.0 + (line % 977) * 91.25, 6050000.0 + (line / 977) * 87.5);
            f.SetGeometry(&point);
            if (layer->CreateFeature(&f) != OGRERR_NONE) throw std::runtime_error("cannot write " + path);
            continue;
        }
        OGRLineString geometry;
        geometry.setNumPoints(kVerticesPerLine);
        for (int i = 0; i < kVerticesPerLine; ++i)
            geometry.setPoint(i, 20450000.0 + line * 7.25 + i * 1.5, 6050000.0 + (line % 1000) * 90.5 + i * 0.75,
                              200 + i * 0.01);
        f.SetGeometry(&geometry);
        if (layer->CreateFeature(&f) != OGRERR_NONE) throw std::runtime_error("cannot write " + path);
    }
    ds->CommitTransaction();
}

using benchrun::Once;
using benchrun::Run;

// The best of three runs, each into a new output (removed before).
Run Time(const std::vector<std::string>& words, const std::string& output) {
    // Seconds start at 1e9 so the first run always replaces them. Memory keeps the largest of the
    // three peaks, so time is the best case and memory the worst.
    Run best{1e9, 0};
    for (int i = 0; i < 3; ++i) {
        fs::remove_all(output);
        const Run run = Once(words);
        best.seconds = std::min(best.seconds, run.seconds);
        best.peakKiB = std::max(best.peakKiB, run.peakKiB);
    }
    return best;
}

// MSK-74 zone 2 as the converter writes it, for ogr2ogr's -t_srs.
std::string ZoneFile(const fs::path& dir) {
    const std::string path = (dir / "msk74-2.wkt").string();
    char* wkt = nullptr;
    // exportToWkt allocates the text, which CPLFree releases once it is written.
    gis::Msk74Zone(2).exportToWkt(&wkt);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fputs(wkt, f);
    std::fclose(f);
    CPLFree(wkt);
    return path;
}

void Print(const char* what, const Run& run, const Run& copy, long vertices) {
    // Ratio over the copy's time, and bytes per vertex from KiB; for example, a peak of 102,400
    // KiB over 1,000,000 vertices prints 100.0 MB and 104.9 B/vertex.
    std::printf("  %-30s %7.3f s (%4.2f× copy) %6.2f M vertices/s  peak RSS %7.1f MB (%6.1f B/vertex)\n", what,
                run.seconds, run.seconds / copy.seconds, vertices / run.seconds / 1e6, run.peakKiB / 1024.0,
                run.peakKiB * 1024.0 / static_cast<double>(vertices));
}

// The converter beside ogr2ogr on one file.
Run Conversions(const fs::path& dir, const std::string& in, long vertices) {
    const std::string out = (dir / "out.gpkg").string();
    const Run copy = Time({"ogr2ogr", "-f", "GPKG", out, in}, out);
    const Run proj = Time({"ogr2ogr", "-f", "GPKG", "-s_srs", "EPSG:2536", "-t_srs", ZoneFile(dir), out, in}, out);
    const Run ours = Time({CONVERT_PATH, "--quiet", "--zone", "2", in, "--output", out}, out);
    // Same conversion limited to one job, beside the default run above.
    const Run one = Time({CONVERT_PATH, "--quiet", "--jobs", "1", "--zone", "2", in, "--output", out}, out);
    Print("ogr2ogr copy", copy, copy, vertices);
    Print("ogr2ogr -t_srs MSK-74 (PROJ)", proj, copy, vertices);
    Print("msk74-convert", ours, copy, vertices);
    Print("msk74-convert --jobs 1", one, copy, vertices);
    fs::remove_all(out);
    return ours;
}

// Peak RSS of import, export and conversion, in KiB.
struct Peaks {
    long import, exported, converted;
};

Peaks Measure(const fs::path& dir, long vertices) {
    const std::string in = (dir / "in.gpkg").string(), copy = (dir / "copy.gpkg").string();
    const std::string db = (dir / "bench.db").string(), out = (dir / "out.gpkg").string();
    // Clears files left by a previous size, since the same names are reused for each size.
    for (const auto& file : {in, copy, db, out}) fs::remove(file);
    MakeGeoPackage(in, vertices);
    std::printf("%ld vertices (%ld lines with Z, 3 fields), GeoPackage of %.1f MB\n", vertices,
                vertices / kVerticesPerLine, static_cast<double>(fs::file_size(in)) / 1e6);
    const Run converted = Conversions(dir, in, vertices);
    // A separate plain copy into copy.gpkg serves as the baseline for the gishost lines.
    const Run ogr = Time({"ogr2ogr", "-f", "GPKG", copy, in}, copy);
    const Run import = Time({GISHOST_PATH, "--db", db, "--import", in}, db);
    // Export reads the database that the import just wrote, so it must run after it.
    const Run exported = Time({GISHOST_PATH, "--db", db, "--export", out, "--crs", "source"}, out);
    Print("gishost --import", import, ogr, vertices);
    Print("gishost --export", exported, ogr, vertices);
    return {import.peakKiB, exported.peakKiB, converted.peakKiB};
}

void MeasurePoints(const fs::path& dir, long points) {
    const std::string in = (dir / "points.gpkg").string();
    fs::remove(in);
    MakeGeoPackage(in, points, true);
    std::printf("%ld points (3 fields), GeoPackage of %.1f MB\n", points, static_cast<double>(fs::file_size(in)) / 1e6);
    Conversions(dir, in, points);
}

// What memory grows by per vertex between two sizes: the part that is
// linear in the data, without the libraries' fixed share.
void PrintGrowth(long fromVertices, Peaks from, long toVertices, Peaks to) {
    // For example, going from 250,000 to 1,000,000 vertices is 750,000 more; 75,000 KiB more peak
    // memory gives 102.4 B/vertex.
    const double vertices = static_cast<double>(toVertices - fromVertices);
    std::printf(
        "from %ld to %ld vertices, peak RSS grows by %.1f B/vertex on import, %.1f on export, %.1f in msk74-convert\n",
        fromVertices, toVertices, (to.import - from.import) * 1024.0 / vertices,
        (to.exported - from.exported) * 1024.0 / vertices, (to.converted - from.converted) * 1024.0 / vertices);
}

}  // namespace

int main(int argc, char** argv) {
    // --make only writes the file; a fourth argument "points" picks the points layout.
    if (argc >= 4 && std::string(argv[1]) == "--make") {
        MakeGeoPackage(argv[2], std::atol(argv[3]), argc > 4 && std::string(argv[4]) == "points");
        return 0;
    }
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {250000, 1000000};
    // The process id keeps concurrent runs out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("gis_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        std::vector<Peaks> peaks;
        for (long vertices : sizes) peaks.push_back(Measure(dir, vertices));
        MeasurePoints(dir, 100000);
        // Growth needs two sizes, so a single size prints none.
        for (std::size_t i = 1; i < sizes.size(); ++i) PrintGrowth(sizes[i - 1], peaks[i - 1], sizes[i], peaks[i]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gis_bench: %s\n", e.what());
        // The directory is removed on failure as well before exiting with 1.
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    std::printf(
        "(times: the best of three runs; ratios: over ogr2ogr's plain copy in the same run; B/vertex: peak RSS "
        "over vertices)\n");
}
