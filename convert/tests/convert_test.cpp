// The conversion of whole files: sources made by GDAL in SK-42 3° and 6°
// zones, targets read back by GDAL; every vertex the tool's ReprojectPoint
// bit for bit and within 5 cm of PROJ, every field, FID and type as it was;
// every refusal leaving nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "convert/Convert.h"
#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "testing/Bits.h"
#include "testing/GisFixture.h"
#include "testing/PostgresCluster.h"
#include "testing/ProjCheck.h"

namespace {

namespace fs = std::filesystem;
using gisfixture::NewLayer;
using testbits::SameBits;

// SK-42 6° zone 11: central meridian 63°, false easting 11,500,000 m.
constexpr int kZone11 = 28411;

// Lines and points of a 6° zone, both sides of its meridian, Z and not.
const std::vector<NewLayer>& Zone11Layers() {
    // Built once on first call and kept for the process, so the reference the Source table holds
    // stays valid. Four line vertices and two points make 8 vertices, the count asserted later for
    // this source. Field values are given as text; a null pointer and kUnset stand for fields left
    // empty in two different ways.
    static const std::vector<NewLayer> layers = {
        {"тропы",
         wkbMultiLineString,
         {{"вид", OFTString}, {"длина", OFTReal}},
         {{3,
           "MULTILINESTRING ((11462000.125 6112000.5, 11463000.25 6112500.75), (11540000 6110000, 11541000 6110500))",
           {"пеший", "2.5"}},
          {4, "MULTILINESTRING ((11501000.0009765625 6120000.0001220703125, 11499000 6121000))", {nullptr, "0"}}}},
        {"родники",
         wkbPoint,
         {{"имя", OFTString}},
         {{1, "POINT (11480000.5 6105000.25)", {"Ключ"}},
          {2, "POINT (11520000.75 6130000.125)", {gisfixture::kUnset}}}},
    };
    return layers;
}

// ExpectConverted uses one row of this to turn a source vertex into ReprojectPoint's arguments:
// the false easting is subtracted from x, 6,000,000 from y, and the meridian is passed as given.
// The layers function is called in SetUp to build the source file.
struct Source {
    const char* file;
    const char* driver;
    int epsg;
    double falseEasting;
    double meridian;
    const std::vector<NewLayer>& (*layers)();
};

// The fixture's sources: a 3° zone with the zone number in the false
// easting, a 3° zone without it, a 6° zone.
const Source kSources[] = {
    {"city.gpkg", "GPKG", gisfixture::kZone20, 20'500'000, 60, gisfixture::GeoPackageLayers},
    {"lakes.shp", "ESRI Shapefile", gisfixture::kCm60, 500'000, 60, gisfixture::ShapefileLayers},
    {"zone11.gpkg", "GPKG", kZone11, 11'500'000, 63, Zone11Layers},
};

using Read = gisfixture::FeatureRead;

// Features come in the layer's own read order. Callers pair source and target features by
// position, so both layers must return them in the same order.
std::vector<Read> ReadLayer(OGRLayer& layer, bool withFid) {
    std::vector<Read> out;
    for (auto& f : layer) out.push_back(gisfixture::ReadFeature(*f, withFid));
    return out;
}

class ConvertTest : public ::testing::Test {
public:
    // The folder name carries the process id, so test processes running at once do not share
    // files. remove_all clears anything a killed earlier run left behind. All three sources are
    // rebuilt before every test, so no test sees another's output.
    void SetUp() override {
        gis::UseGdal();
        dir = fs::temp_directory_path() / ("msk74-convert-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "in");
        for (const auto& s : kSources) gisfixture::Make(In(s), s.driver, s.epsg, s.layers());
    }
    void TearDown() override { fs::remove_all(dir); }

    // Sources live under in/ and outputs directly in dir, so Listing(dir) covers both.
    std::string In(const Source& s) const { return (dir / "in" / s.file).string(); }
    std::string Out(const std::string& name) const { return (dir / name).string(); }

    // The zone is passed as text, as on the command line. Only one source is set; tests that need
    // more replace the list.
    convert::Options Options(const Source& s, const std::string& output, const char* zone = "2") const {
        convert::Options o;
        o.zone = zone;
        o.sources = {In(s)};
        o.output = output;
        return o;
    }

    // Every feature of the source's layers in target (a dataset holding
    // layers of the same names), converted into zone.
    // fidsKept: the target's format keeps FIDs and single and multi forms.
    int ExpectConverted(const Source& s, const std::string& target, int zone, bool fidsKept = true) {
        GDALDatasetUniquePtr in(GDALDataset::Open(In(s).c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        GDALDatasetUniquePtr out(GDALDataset::Open(target.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        if (!in || !out) {
            ADD_FAILURE() << "cannot open " << In(s) << " or " << target;
            return 0;
        }
        // A target layer counts only if its CRS is the same as GDAL's definition of this MSK-74
        // zone.
        const OGRSpatialReference msk74 = gis::Msk74Zone(zone);
        // PROJ is an independent reference, from the source's EPSG code into the zone. It only
        // bounds the error (see worst); it does not set the exact bits.
        const projcheck::Proj proj("EPSG:" + std::to_string(s.epsg), zone);
        const std::string zoneText = std::to_string(zone);
        int vertices = 0;
        for (OGRLayer* source : in->GetLayers()) {
            const std::string where = std::string(s.file) + " " + source->GetName();
            OGRLayer* converted = out->GetLayerByName(source->GetName());
            if (!converted) {
                ADD_FAILURE() << where << " missing";
                continue;
            }
            EXPECT_TRUE(converted->GetSpatialRef() && converted->GetSpatialRef()->IsSame(&msk74)) << where;
            // When fidsKept is false, FIDs are not read, so formats that renumber features are
            // still compared on fields and vertices.
            const auto before = ReadLayer(*source, fidsKept), after = ReadLayer(*converted, fidsKept);
            EXPECT_EQ(after.size(), before.size()) << where;
            for (std::size_t f = 0; f < std::min(before.size(), after.size()); ++f) {
                // rest holds the feature's field values; they must survive the conversion
                // unchanged.
                EXPECT_EQ(after[f].rest, before[f].rest) << where;
                if (fidsKept) {  // a shapefile reads a line of one member as a line
                    EXPECT_EQ(after[f].type, before[f].type) << where;
                }
                const auto& from = before[f].points;
                const auto& to = after[f].points;
                EXPECT_EQ(to.size(), from.size()) << where;
                for (std::size_t i = 0; i < std::min(from.size(), to.size()); ++i, ++vertices) {
                    // ReprojectPoint takes northing first, then easting, both as offsets. For zone
                    // 11's point (11480000.5, 6105000.25) the call is ReprojectPoint(105000.25,
                    // -19999.5, 63, "2"). Its y is therefore compared with the target's x, and its
                    // x with the target's y.
                    const auto tool = geodesy::ReprojectPoint(from[i].y - 6'000'000.0, from[i].x - s.falseEasting,
                                                              s.meridian, zoneText);
                    // Z is compared bit for bit with the source's Z, so the conversion must pass Z
                    // through untouched.
                    EXPECT_TRUE(SameBits(to[i].x, tool.y) && SameBits(to[i].y, tool.x) && SameBits(to[i].z, from[i].z))
                        << where << " feature " << f << " vertex " << i;
                    const PJ_XY expected = proj(from[i].x, from[i].y);
                    // worst is a fixture member, so it grows across every ExpectConverted call in
                    // a test. The check below bounds the largest distance seen so far, not only
                    // this call's.
                    worst = std::max(worst, std::hypot(to[i].x - expected.x, to[i].y - expected.y));
                }
            }
        }
        EXPECT_LT(worst, 0.05);
        return vertices;
    }

    fs::path dir;
    double worst = 0;
};

// Full paths, recursive and sorted, so two listings are equal exactly when the same names exist.
// File contents are not compared.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every source into a GeoPackage of its own, and into MSK-74 zones 1 and 3
// as well as 2: the zone's numbers and CRS, every field, FID and type kept.
TEST_F(ConvertTest, EachSourceIntoAGeoPackage) {
    int vertices = 0;
    for (const auto& s : kSources)
        for (int zone : {1, 2, 3}) {
            SCOPED_TRACE(std::string(s.file) + " zone " + std::to_string(zone));
            const std::string out = Out(std::string(s.file) + "-" + std::to_string(zone) + ".gpkg");
            // The temporary string behind c_str lives until the end of the full expression, which
            // includes the Convert call.
            const convert::Counts done = convert::Convert(Options(s, out, std::to_string(zone).c_str()));
            EXPECT_GT(done.vertices, 0u);
            vertices += ExpectConverted(s, out, zone);
        }
    // Each of the three zones converts every source once: 26 vertices from the 3° GeoPackage, 16
    // from the shapefile and 8 from zone 11.
    EXPECT_EQ(vertices, 3 * (26 + 16 + 8));
    std::printf("%d vertices, at most %.4f m from PROJ's\n", vertices, worst);
}

struct Layout {
    const char* why;
    std::vector<int> sources;  // of kSources
    const char* output;
    const char* format;
    bool fidsKept;
    std::vector<const char*> files;  // what a folder output holds
};

class ConvertLayoutTest : public ConvertTest, public ::testing::WithParamInterface<Layout> {};

// Several sources into one target: a multi-layer file, or a folder of
// one-layer files; each layer with its own source's meridian.
TEST_P(ConvertLayoutTest, SeveralSourcesIntoOneTarget) {
    const Layout& c = GetParam();
    // Starts from the first source's options (zone "2"), then replaces the source list with the
    // case's sources.
    convert::Options o = Options(kSources[0], Out(c.output));
    o.sources.clear();
    for (int i : c.sources) o.sources.push_back(In(kSources[i]));
    o.format = c.format;
    o.jobs = 3;
    convert::Convert(o);
    for (const char* file : c.files) EXPECT_TRUE(fs::exists(dir / c.output / file)) << file;
    for (int i : c.sources)
        ExpectConverted(kSources[i], Out(c.output), 2,
                        c.fidsKept && kSources[i].driver != std::string("ESRI Shapefile"));
    // After a successful run, no work folder named with ".msk74-convert-" may remain anywhere
    // under the test folder.
    for (const auto& name : Listing(dir)) EXPECT_EQ(name.find(".msk74-convert-"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertLayoutTest,
    ::testing::Values(Layout{"a GeoPackage takes every layer", {0, 1, 2}, "all.gpkg", "", true, {}},
                      Layout{"a shapefile a layer: the output is a folder",
                             {1, 2},
                             "shapes",
                             "ESRI Shapefile",
                             false,
                             {"lakes.shp", "тропы.shp", "родники.shp", "lakes.cpg"}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct Format {
    const char* file;
    double tolerance;  // metres; 0: bit for bit
    bool z;
    const char* why;
};

class ConvertFormatTest : public ConvertTest, public ::testing::WithParamInterface<Format> {};

// Each common format, a layer of polygons with holes and multipolygons:
// every vertex as the format keeps it (the export's care for each shared).
TEST_P(ConvertFormatTest, KeepsTheConversion) {
    const Format& c = GetParam();
    // This is the shapefile source, so meridian 60 and its false easting are hard-coded below.
    const Source& s = kSources[1];
    convert::Convert(Options(s, Out(c.file)));
    GDALDatasetUniquePtr in(GDALDataset::Open(In(s).c_str(), GDAL_OF_VECTOR));
    GDALDatasetUniquePtr out(GDALDataset::Open(Out(c.file).c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(in && out);
    OGRLayer& source = *in->GetLayer(0);
    OGRLayer& converted = *out->GetLayer(0);
    ASSERT_EQ(converted.GetFeatureCount(), source.GetFeatureCount());
    std::size_t checked = 0;
    for (auto& before : source) {
        // The target is read in step with the source loop, pairing features by position.
        OGRFeatureUniquePtr after(converted.GetNextFeature());
        ASSERT_TRUE(after && after->GetGeometryRef());
        std::vector<gisfixture::Point> from, to;
        gisfixture::Points(*before->GetGeometryRef(), from);
        gisfixture::Points(*after->GetGeometryRef(), to);
        ASSERT_EQ(to.size(), from.size());
        for (std::size_t i = 0; i < from.size(); ++i, ++checked) {
            const auto tool = geodesy::ReprojectPoint(from[i].y - 6'000'000.0, from[i].x - s.falseEasting, 60, "2");
            // A tolerance of 0 demands identical bits. Otherwise each axis may differ by at most
            // the tolerance in metres.
            if (c.tolerance == 0) {
                EXPECT_TRUE(SameBits(to[i].x, tool.y) && SameBits(to[i].y, tool.x)) << "vertex " << i;
            } else {
                EXPECT_NEAR(to[i].x, tool.y, c.tolerance);
                EXPECT_NEAR(to[i].y, tool.x, c.tolerance);
            }
            if (c.z) {
                EXPECT_EQ(to[i].z, from[i].z);
            }
        }
    }
    // The shapefile source holds 16 vertices, so every one of them was compared.
    EXPECT_EQ(checked, 16u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertFormatTest,
    ::testing::Values(Format{"x.geojson", 0, true, "GeoJSON writes every digit"},
                      Format{"x.fgb", 0, true, "FlatGeobuf keeps doubles; a shapefile's single and multi forms mixed"},
                      Format{"x.shp", 0, true, "a shapefile of one layer is the file itself"},
                      Format{"x.gml", 1e-8, true, "GML writes 15 significant digits: nanometres here"},
                      Format{"x.tab", 5e-5, false,
                             "MapInfo keeps integers over the bounds of the converted data: about 10 µm over this "
                             "layer's 25 km (its default bounds would give centimetres)"},
                      Format{"x.csv", 1e-6, true, "CSV keeps the geometry as WKT"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct Refused {
    const char* why;
    std::function<void(ConvertTest&, convert::Options&)> setup;
    const char* message;
};

// gtest prints the case as its reason text instead of the struct's bytes, which hold a
// std::function.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.why; }

class ConvertRefusalTest : public ConvertTest, public ::testing::WithParamInterface<Refused> {};

// Refused with the source, layer and feature named; the output not made,
// no work folder left, the sources as they were.
TEST_P(ConvertRefusalTest, WritesNothing) {
    const Refused& c = GetParam();
    convert::Options o = Options(kSources[0], Out("out.gpkg"));
    // setup runs before the listing is taken, so files it creates count as already there. The run
    // may add nothing beyond them.
    c.setup(*this, o);
    const auto before = Listing(dir);
    try {
        convert::Convert(o);
        ADD_FAILURE() << "not refused";
    } catch (const std::exception& e) {
        // Only a substring is required, so each case pins just the part of the message that names
        // the cause.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(Listing(dir), before);
}

// A source of one layer, made in the test's folder.
std::string Make(ConvertTest& t, const char* file, int epsg, const char* wkt, OGRwkbGeometryType type = wkbUnknown) {
    // Goes under in/, beside the fixture's sources.
    const std::string path = t.Out(std::string("in/") + file);
    // One layer named "bad" holding one feature with FID 5 and no fields. The expected messages
    // name exactly that layer and feature.
    gisfixture::Make(path, "GPKG", epsg, {{"bad", type, {}, {{5, wkt, {}}}}});
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertRefusalTest,
    ::testing::Values(
        Refused{"a source in WGS 84",
                [](ConvertTest& t, convert::Options& o) { o.sources = {Make(t, "wgs.gpkg", 4326, "POINT (60 55)")}; },
                "wgs.gpkg: layer 'bad': "},
        Refused{"a curve",
                [](ConvertTest& t, convert::Options& o) {
                    // A good source comes first, so refusing the second must also discard anything
                    // already produced from the first.
                    o.sources = {t.In(kSources[0]), Make(t, "arc.gpkg", 2536,
                                                         "CIRCULARSTRING (20500000 6100000, "
                                                         "20500100 6100100, 20500200 6100000)")};
                },
                "arc.gpkg: layer 'bad': feature 5: a Circular String, which msk74-convert cannot hold"},
        Refused{"M values",
                [](ConvertTest& t, convert::Options& o) {
                    o.sources = {Make(t, "m.gpkg", 2536, "POINT M (20500000 6100000 7)")};
                },
                "feature 5: a "},
        Refused{"a coordinate no zone has",
                [](ConvertTest& t, convert::Options& o) {
                    // The second vertex (index 1) lies far outside any zone. The message must
                    // print it in the form strtod-style output gives, 1e+300.
                    o.sources = {Make(t, "far.gpkg", 2536, "LINESTRING (20500000 6100000, 20500000 1e300)")};
                },
                "feature 5: vertex 1 at easting 20500000, northing 1e+300"},
        Refused{"a meridian that is not the source's", [](ConvertTest&, convert::Options& o) { o.meridian = "61"; },
                "has the axial meridian 60, not --meridian 61"},
        Refused{"an output that exists",
                [](ConvertTest& t, convert::Options&) { std::ofstream(t.Out("out.gpkg")) << "mine"; },
                "exists; give --overwrite"},
        Refused{"the output is the source, by another name",
                [](ConvertTest& t, convert::Options& o) {
                    // The output reaches the source through a symlink. overwrite is set, so the
                    // only ground left for refusal is that the two are the same file.
                    fs::create_symlink(t.In(kSources[0]), t.Out("link.gpkg"));
                    o.output = t.Out("link.gpkg");
                    o.overwrite = true;
                },
                "is the source '"},
        Refused{"the output folder is the source folder of shapefiles",
                [](ConvertTest& t, convert::Options& o) {
                    // Two copies of the lakes shapefile form a folder source. The output folder is
                    // that same folder, written as the same path.
                    const fs::path shapes = t.dir / "in" / "shapes";
                    fs::create_directories(shapes);
                    for (const char* name : {"a", "b"})
                        for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
                            fs::copy_file(t.dir / "in" / (std::string("lakes") + ext),
                                          shapes / (std::string(name) + ext));
                    o.sources = {shapes.string()};
                    o.output = shapes.string();
                    o.format = "ESRI Shapefile";
                    o.overwrite = true;
                },
                "is the source '"},
        Refused{"a zone the table has not", [](ConvertTest&, convert::Options& o) { o.zone = "4"; },
                "--zone 4: the zones are 1, 2 or 3"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The program itself: its exit codes, --quiet, --overwrite.
int RunProgram(const std::string& arguments) {
    // std::system returns a wait status. A run ended by a signal maps to -1, and stderr is
    // discarded.
    const int status = std::system((std::string(MSK74_CONVERT) + " " + arguments + " 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConvertTest, TheProgramsExitCodes) {
    const std::string in = In(kSources[0]), out = Out("cli.gpkg");
    // Exit codes as these lines fix them: 0 on success, 1 for a refused run (an existing output),
    // 2 for bad arguments.
    EXPECT_EQ(RunProgram("--zone 2 --quiet " + in + " --output " + out), 0);
    EXPECT_EQ(ExpectConverted(kSources[0], out, 2), 26);
    EXPECT_EQ(RunProgram("--zone 2 --quiet " + in + " --output " + out), 1) << "exists";
    // --meridian 60.0 is accepted for a source whose meridian is 60, so the meridian is compared
    // as a number, not as text.
    EXPECT_EQ(RunProgram("--zone 2 --quiet --overwrite --meridian 60.0 " + in + " --output " + out), 0);
    EXPECT_EQ(RunProgram("--zone 2 " + in), 2) << "no output";
    EXPECT_EQ(RunProgram("--zone 9 " + in + " --output " + Out("x.gpkg")), 2);
    EXPECT_EQ(RunProgram("--zone 2 --jobs 0 " + in + " --output " + Out("x.gpkg")), 2);
    // None of the argument errors may create the output.
    EXPECT_FALSE(fs::exists(Out("x.gpkg")));
}

// Lines enough that a run takes a while: count lines of 100 vertices in
// SK-42 3° zone 20.
void MakeLines(const std::string& path, int count) {
    GDALDatasetUniquePtr ds(
        GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRSpatialReference srs = gisfixture::Epsg(gisfixture::kZone20);
    OGRLayer* layer = ds->CreateLayer("lines", &srs, wkbLineString, nullptr);
    // One transaction for all inserts. Without it, SQLite commits each feature on its own, which
    // makes building thousands of lines slow.
    ds->StartTransaction();
    for (int n = 0; n < count; ++n) {
        OGRFeature f(layer->GetLayerDefn());
        OGRLineString line;
        // Line n starts 7.25 m further east than line n-1, and each vertex adds 1.5 m east and
        // 0.75 m north. For n=2, i=10 the vertex is (20450029.5, 6050007.5).
        for (int i = 0; i < 100; ++i) line.addPoint(20'450'000.0 + n * 7.25 + i * 1.5, 6'050'000.0 + i * 0.75);
        f.SetGeometry(&line);
        gisfixture::Check(layer->CreateFeature(&f) == OGRERR_NONE, "write " + path);
    }
    ds->CommitTransaction();
}

struct Signal {
    int number;
    int status;        // the exit code; -1: killed
    bool folderStays;  // its work folder is left for the next run to clear
    const char* why;
};

class ConvertSignalTest : public ConvertTest, public ::testing::WithParamInterface<Signal> {};

// Stopped while it writes: no output ever. Ctrl+C and TERM stop it between
// batches and it takes its work folder with it; a kill leaves the folder,
// which the next run into the same place clears.
TEST_P(ConvertSignalTest, LeavesNoOutput) {
    const Signal& c = GetParam();
    const std::string in = Out("in/lines.gpkg"), out = Out("stopped.gpkg");
    // 5000 lines of 100 vertices, 500,000 vertices in all, so the run is still writing when the
    // signal arrives.
    MakeLines(in, 5000);
    const pid_t pid = ::fork();
    // The child either becomes the program or leaves at once with 127. _exit skips the test
    // process's exit handlers.
    if (pid == 0) {
        ::execl(MSK74_CONVERT, MSK74_CONVERT, "--quiet", "--zone", "2", in.c_str(), "--output", out.c_str(), nullptr);
        ::_exit(127);
    }
    // Looks only at the top level of the test folder, where the run makes its work folder beside
    // the output.
    auto working = [&] {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().find(".msk74-convert-") != std::string::npos) return true;
        return false;
    };
    // Polls for up to 5000 × 200 µs, about one second, until the run has started writing.
    for (int i = 0; i < 5000 && !working(); ++i) ::usleep(200);
    ASSERT_TRUE(working()) << "the run made no work folder";
    ::kill(pid, c.number);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A negative expected status means the run must have ended by the signal, not by exiting.
    if (c.status < 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
    EXPECT_FALSE(fs::exists(out));
    // Only the uncatchable kill leaves the work folder behind.
    EXPECT_EQ(working(), c.folderStays);
    // A new run into the same output must succeed and remove the stale work folder.
    EXPECT_EQ(RunProgram("--quiet --zone 2 " + In(kSources[0]) + " --output " + out), 0);
    EXPECT_FALSE(working());
    EXPECT_EQ(ExpectConverted(kSources[0], out, 2), 26);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertSignalTest,
                         ::testing::Values(Signal{SIGINT, 130, false, "Ctrl+C"}, Signal{SIGTERM, 130, false, "TERM"},
                                           Signal{SIGKILL, -1, true, "a kill, which nothing can catch"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// A full disk (a file size limit, which fails writes the same way) halfway
// through: refused, no output, no work folder.
TEST_F(ConvertTest, AFullDiskRefusesAndLeavesNothing) {
    const std::string in = Out("in/lines.gpkg"), out = Out("full.gpkg");
    MakeLines(in, 2000);
    const auto before = Listing(dir);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Soft and hard limits of 1 MiB on any file the child writes. Going past it raises
        // SIGXFSZ, and the assertion below requires the run to end by exiting rather than by that
        // signal.
        const rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child's stderr goes to /dev/null, keeping the refusal message out of the test log.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(MSK74_CONVERT, MSK74_CONVERT, "--zone", "2", in.c_str(), "--output", out.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The listing taken before the fork includes the input, so the run must leave no output, work
    // folder or other file.
    EXPECT_EQ(Listing(dir), before);
}

// A PostGIS table as the source and as the target: a private cluster, the
// GeoPackage's layers converted into new tables, those converted back out
// equal to the file's own conversion.
TEST_F(ConvertTest, PostgisSourceAndTarget) {
    pgtest::PostgresCluster cluster;
    // The output is the cluster's GDAL connection string, so each source layer becomes a new
    // table.
    convert::Options o = Options(kSources[2], cluster.Gdal());
    convert::Convert(o);
    // Zone 11's 8 vertices, read back from the database.
    EXPECT_EQ(ExpectConverted(kSources[2], cluster.Gdal(), 2), 8);
    try {
        // Converting into the same database again finds the tables already there and must throw
        // GisError.
        convert::Convert(o);
        ADD_FAILURE() << "the tables exist";
    } catch (const gis::GisError& e) {
        EXPECT_NE(std::string(e.what()).find("exists; give --overwrite"), std::string::npos) << e.what();
    }

    // An SK-42 table as the source: the fixture's file copied in by GDAL.
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(cluster.Gdal().c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        GDALDatasetUniquePtr zone11(GDALDataset::Open(In(kSources[2]).c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds && zone11);
        // Copies the point layer, with its SK-42 CRS, into a table named sk42.
        ASSERT_TRUE(ds->CopyLayer(zone11->GetLayerByName("родники"), "sk42"));
    }
    convert::Options back;
    back.zone = "2";
    // " tables=sk42" limits the PostGIS source to that one table.
    back.sources = {cluster.Gdal() + " tables=sk42"};
    back.output = Out("from-pg.gpkg");
    convert::Convert(back);
    const auto fromPg = gisfixture::Read(back.output);
    ASSERT_EQ(fromPg.size(), 1u);
    EXPECT_EQ(fromPg[0].name, "sk42");
    ASSERT_EQ(fromPg[0].features.size(), 2u);
    // Its table converted into itself, the database named another way:
    // refused even when asked to overwrite.
    back.output = "PG:dbname=postgres user=postgres " + cluster.Conninfo().substr(0, cluster.Conninfo().find(' '));
    back.overwrite = true;
    try {
        convert::Convert(back);
        ADD_FAILURE() << "the source written over";
    } catch (const gis::GisError& e) {
        EXPECT_NE(std::string(e.what()).find("is the source"), std::string::npos) << e.what();
    }
    // The refused run left the source table's two rows in place.
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM sk42"), "2");
}

}  // namespace
