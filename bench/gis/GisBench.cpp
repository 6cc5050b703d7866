// gishost's import and export of a large GeoPackage beside ogr2ogr copying
// the same file, in the same run: wall time and peak memory of each process.
// Usage: gis_bench [VERTICES...]   (default: 250000 1000000)
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kVerticesPerLine = 100;

// Lines of 100 vertices with Z and three fields, in SK-42 3° zone 20.
void MakeGeoPackage(const std::string& path, long vertices) {
    GDALAllRegister();
    GDALDatasetUniquePtr ds(
        GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRSpatialReference srs;
    srs.importFromEPSG(2536);
    OGRLayer* layer = ds->CreateLayer("roads", &srs, wkbLineString25D, nullptr);
    OGRFieldDefn name("name", OFTString), lanes("lanes", OFTInteger), length("length", OFTReal);
    layer->CreateField(&name);
    layer->CreateField(&lanes);
    layer->CreateField(&length);
    ds->StartTransaction();
    for (long line = 0; line < vertices / kVerticesPerLine; ++line) {
        OGRFeature f(layer->GetLayerDefn());
        f.SetField(0, ("дорога " + std::to_string(line)).c_str());
        f.SetField(1, static_cast<int>(line % 4));
        f.SetField(2, line * 0.125);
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

struct Run {
    double seconds;
    long peakKiB;
};

// Runs a program to its end with its output discarded; wall time and the
// child's peak resident set.
Run Time(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run " + words[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(words[0] + " failed");
    return {seconds, usage.ru_maxrss};
}

// Peak RSS of import and export, in KiB.
struct Peaks {
    long import, exported;
};

Peaks Measure(const fs::path& dir, long vertices) {
    const std::string in = (dir / "in.gpkg").string(), copy = (dir / "copy.gpkg").string();
    const std::string db = (dir / "bench.db").string(), out = (dir / "out.gpkg").string();
    for (const auto& file : {in, copy, db, out}) fs::remove(file);
    MakeGeoPackage(in, vertices);
    const Run ogr = Time({"ogr2ogr", "-f", "GPKG", copy, in});
    const Run import = Time({GISHOST_PATH, "--db", db, "--import", in});
    const Run exported = Time({GISHOST_PATH, "--db", db, "--export", out, "--crs", "source"});
    auto perVertex = [&](long kib) { return kib * 1024.0 / static_cast<double>(vertices); };
    std::printf("%ld vertices (%ld lines), GeoPackage of %.1f MB\n", vertices, vertices / kVerticesPerLine,
                static_cast<double>(fs::file_size(in)) / 1e6);
    std::printf("  ogr2ogr GPKG → GPKG   %7.3f s          peak RSS %7.1f MB (%6.1f B/vertex)\n", ogr.seconds,
                ogr.peakKiB / 1024.0, perVertex(ogr.peakKiB));
    std::printf("  gishost --import      %7.3f s (%4.2f×)  peak RSS %7.1f MB (%6.1f B/vertex)\n", import.seconds,
                import.seconds / ogr.seconds, import.peakKiB / 1024.0, perVertex(import.peakKiB));
    std::printf("  gishost --export      %7.3f s (%4.2f×)  peak RSS %7.1f MB (%6.1f B/vertex)\n", exported.seconds,
                exported.seconds / ogr.seconds, exported.peakKiB / 1024.0, perVertex(exported.peakKiB));
    return {import.peakKiB, exported.peakKiB};
}

// What memory grows by per vertex between two sizes: the part that is
// linear in the data, without the libraries' fixed share.
void PrintGrowth(long fromVertices, Peaks from, long toVertices, Peaks to) {
    const double vertices = static_cast<double>(toVertices - fromVertices);
    std::printf("from %ld to %ld vertices, peak RSS grows by %.1f B/vertex on import, %.1f on export\n",
                fromVertices, toVertices, (to.import - from.import) * 1024.0 / vertices,
                (to.exported - from.exported) * 1024.0 / vertices);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {250000, 1000000};
    const fs::path dir = fs::temp_directory_path() / ("gis_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        std::vector<Peaks> peaks;
        for (long vertices : sizes) peaks.push_back(Measure(dir, vertices));
        for (std::size_t i = 1; i < sizes.size(); ++i) PrintGrowth(sizes[i - 1], peaks[i - 1], sizes[i], peaks[i]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gis_bench: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    std::printf("(ratios: gishost's time over ogr2ogr's in the same run; B/vertex: peak RSS over vertices)\n");
}
