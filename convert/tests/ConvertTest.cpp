// The conversion of whole files: sources made by GDAL in SK-42 3° and 6°
// zones, targets read back by GDAL; every vertex the tool's ReprojectPoint
// bit for bit and within 5 cm of PROJ, every field, FID and type as it was;
// every refusal leaving nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convert/Convert.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "testing/Bits.h"
#include "testing/GisFixture.h"
#include "testing/PostgresCluster.h"
#include "testing/ProjCheck.h"

namespace {

namespace fs = std::filesystem;
using gisfixture::FileText;
using gisfixture::NewLayer;
using testbits::SameBits;

// SK-42 6° zone 11: central meridian 63°, false easting 11,500,000 m.
constexpr int kZone11 = 28411;

// Lines and points of a 6° zone, both sides of its meridian, Z and not;
// all within reach of every MSK-74 zone (zone 1's meridian lies 5° west).
const std::vector<NewLayer>& Zone11Layers() {
    // Built once on first use and kept for the life of the program, so Source::layers can hand out
    // a reference to it. The fractions 0.0009765625 and 0.0001220703125 are 2^-10 and 2^-13, so
    // these doubles are exact and the bit-for-bit checks cover sub-millimetre digits. The layers
    // hold 6 line vertices and 2 points, which makes the 8 vertices counted for this source in the
    // tests below. Feature 4 carries a null 'вид', and feature 2 carries the fixture's kUnset.
    static const std::vector<NewLayer> layers = {
        {"тропы",
         wkbMultiLineString,
         {{"вид", OFTString}, {"длина", OFTReal}},
         {{3,
           "MULTILINESTRING ((11462000.125 6112000.5, 11463000.25 6112500.75), (11520000 6110000, 11521000 6110500))",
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

// One source file the fixture makes. falseEasting and meridian are passed to gisfixture::Msk74Of
// to compute the expected numbers, so they must match what the EPSG code states. layers is a
// function rather than a vector, so each table is fetched only when the file is made.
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

// Reads features in the driver's reading order. Callers pair the results index by index, so both
// layers must read in the same order. withFid is passed on to ReadFeature, so FIDs join the
// comparison only when asked.
std::vector<Read> ReadLayer(OGRLayer& layer, bool withFid) {
    std::vector<Read> out;
    for (auto& f : layer) out.push_back(gisfixture::ReadFeature(*f, withFid));
    return out;
}

// Fixture shared by the plain and parameterised tests. Each test gets a fresh folder holding the
// three sources under in/. worst collects the largest distance from PROJ over every
// ExpectConverted call in one test.
class ConvertTest : public ::testing::Test {
public:
    void SetUp() override {
        gis::UseGdal();
        // The folder name carries the process id, so test processes running at once use separate
        // folders. remove_all then clears whatever an earlier process with the same id left
        // behind.
        dir = fs::temp_directory_path() / ("msk74-convert-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "in");
        // Every source is made again for each test, because several tests write beside the sources
        // or copy them.
        for (const auto& s : kSources) gisfixture::Make(In(s), s.driver, s.epsg, s.layers());
    }
    // Removes the outputs together with the sources, so nothing carries over into the next test.
    void TearDown() override { fs::remove_all(dir); }

    // Path of a source under in/, where SetUp made it.
    std::string In(const Source& s) const { return (dir / "in" / s.file).string(); }
    // Path of an output directly in the test's folder. Tests also pass "in/..." here to place
    // extra sources beside the fixture's.
    std::string Out(const std::string& name) const { return (dir / name).string(); }

    // Options for converting one source into output, with zone "2" unless told otherwise. Tests
    // change the fields they need after this call.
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
    // reference: what is expected in s's numbers, when not s itself (GDAL's
    // own copy of what was chosen of it, say).
    int ExpectConverted(const Source& s, const std::string& target, int zone, bool fidsKept = true,
                        std::string reference = {}) {
        // An empty reference means the source file itself. GdalOptionTest passes ogr2ogr's copy
        // instead, so the expected numbers come from what that copy kept.
        if (reference.empty()) reference = In(s);
        GDALDatasetUniquePtr in(GDALDataset::Open(reference.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        GDALDatasetUniquePtr out(GDALDataset::Open(target.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        if (!in || !out) {
            ADD_FAILURE() << "cannot open " << reference << " or " << target;
            return 0;
        }
        // msk74 is the CRS each converted layer must state. proj transforms independently from the
        // source's EPSG code into the same zone, and is used only for the 5 cm check.
        const OGRSpatialReference msk74 = gis::Msk74Zone(zone);
        const projcheck::Proj proj("EPSG:" + std::to_string(s.epsg), zone);
        const std::string zoneText = std::to_string(zone);
        int vertices = 0;
        // Walks the reference's layers and finds each one by name in the target. Extra layers in
        // the target, such as other sources sharing a GeoPackage, go unchecked here.
        for (OGRLayer* source : in->GetLayers()) {
            const std::string where = std::string(s.file) + " " + source->GetName();
            OGRLayer* converted = out->GetLayerByName(source->GetName());
            if (!converted) {
                ADD_FAILURE() << where << " missing";
                continue;
            }
            EXPECT_TRUE(converted->GetSpatialRef() && converted->GetSpatialRef()->IsSame(&msk74)) << where;
            // Both sides are read in their own order and paired by index. A reordering by the
            // writer would show up as mismatched fields or vertices.
            const auto before = ReadLayer(*source, fidsKept), after = ReadLayer(*converted, fidsKept);
            EXPECT_EQ(after.size(), before.size()) << where;
            // Bounded by the shorter list, so a size mismatch already reported above doesn't read
            // past the end.
            for (std::size_t f = 0; f < std::min(before.size(), after.size()); ++f) {
                EXPECT_EQ(after[f].rest, before[f].rest) << where;
                if (fidsKept) {  // a shapefile reads a line of one member as a line
                    // The geometry type is compared only when the layout keeps single and multi
                    // forms. Otherwise a one-member multiline read back as a line would fail it.
                    EXPECT_EQ(after[f].type, before[f].type) << where;
                }
                const auto& from = before[f].points;
                const auto& to = after[f].points;
                EXPECT_EQ(to.size(), from.size()) << where;
                for (std::size_t i = 0; i < std::min(from.size(), to.size()); ++i, ++vertices) {
                    // The tool's own point computation for this vertex. The target must match it
                    // bit for bit in x and y, and z must come through unchanged, with the same
                    // bits as the source's.
                    const auto tool = gisfixture::Msk74Of(from[i], s.falseEasting, s.meridian, zoneText);
                    EXPECT_TRUE(SameBits(to[i].x, tool.x) && SameBits(to[i].y, tool.y) && SameBits(to[i].z, from[i].z))
                        << where << " feature " << f << " vertex " << i;
                    const PJ_XY expected = proj(from[i].x, from[i].y);
                    // The distance in metres from PROJ's result for the same source point. The
                    // test keeps only the running maximum.
                    worst = std::max(worst, std::hypot(to[i].x - expected.x, to[i].y - expected.y));
                }
            }
        }
        // worst is never reset between calls, so within one test each check covers every vertex
        // compared so far, not only this call's.
        EXPECT_LT(worst, 0.05);
        // Counts vertex pairs actually compared, so the callers' totals also catch missing
        // vertices.
        return vertices;
    }

    // Per-process work folder set in SetUp; tests reach it directly for nested paths.
    fs::path dir;
    double worst = 0;
};

// Every path under dir, folders included, sorted. An equal listing before and after a run shows
// that nothing was added or left and nothing removed, whatever order the file system lists.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every source into a GeoPackage of its own, and into MSK-74 zones 1 and 3
// as well as 2: the zone's numbers and CRS, every field, FID and type kept.
TEST_F(ConvertTest, EachSourceIntoAGeoPackage) {
    // Summed over 3 sources times 3 zones, to prove every vertex was compared.
    int vertices = 0;
    for (const auto& s : kSources)
        for (int zone : {1, 2, 3}) {
            SCOPED_TRACE(std::string(s.file) + " zone " + std::to_string(zone));
            const std::string out = Out(std::string(s.file) + "-" + std::to_string(zone) + ".gpkg");
            // The zone goes in as text, in the same form as the default "2" that Options takes.
            const convert::Counts done = convert::Convert(Options(s, out, std::to_string(zone).c_str()));
            EXPECT_GT(done.vertices, 0u);
            vertices += ExpectConverted(s, out, zone);
        }
    // 26, 16 and 8 vertices per source (city.gpkg, lakes.shp, zone11.gpkg), once for each of the
    // three zones: 3 × 50 = 150.
    EXPECT_EQ(vertices, 3 * (26 + 16 + 8));
    // Reports the vertex count and the greatest distance from PROJ seen in this test.
    std::printf("%d vertices, at most %.4f m from PROJ's\n", vertices, worst);
}

// One target layout. sources are indices into kSources. output is a name under the test folder.
// format is copied into Options, empty for case 0. files lists names that must exist inside a
// folder output.
struct Layout {
    const char* why;
    std::vector<int> sources;  // of kSources
    const char* output;
    const char* format;
    bool fidsKept;
    std::vector<const char*> files;  // what a folder output holds
};

// Parameterised on Layout, with the same SetUp that makes the three sources.
class ConvertLayoutTest : public ConvertTest, public ::testing::WithParamInterface<Layout> {};

// Several sources into one target: a multi-layer file, or a folder of
// one-layer files; each layer with its own source's meridian.
TEST_P(ConvertLayoutTest, SeveralSourcesIntoOneTarget) {
    const Layout& c = GetParam();
    // Starts from the first source's options for the output path and zone 2, then replaces the
    // sources with the layout's.
    convert::Options o = Options(kSources[0], Out(c.output));
    o.sources.clear();
    for (int i : c.sources) o.sources.push_back(In(kSources[i]));
    o.format = c.format;
    // Three jobs, the same setting the program's --jobs controls, so the layout is checked with
    // more than one job.
    o.jobs = 3;
    convert::Convert(o);
    // Each file the layout names must appear inside the output folder. For case 1 that is
    // lakes.shp and its .cpg from lakes.shp, plus тропы.shp and родники.shp from zone11.gpkg.
    for (const char* file : c.files) EXPECT_TRUE(fs::exists(dir / c.output / file)) << file;
    for (int i : c.sources)
        ExpectConverted(kSources[i], Out(c.output), 2,
                        c.fidsKept && kSources[i].driver != std::string("ESRI Shapefile"));
    // A name containing ".msk74-convert-" belongs to the run's work folder (the signal test looks
    // for the same text). None may remain after a finished run.
    for (const auto& name : Listing(dir)) EXPECT_EQ(name.find(".msk74-convert-"), std::string::npos) << name;
}

// The name generator uses "Case" and the index because gtest parameter names may hold only
// letters, digits and underscores, and the why texts have spaces.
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

// tolerance is in metres, and 0 asks for SameBits. z says whether the format keeps heights, so
// whether they are compared.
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
    // The shapefile source, whose polygons with holes and multipolygons give the 16 vertices
    // counted below.
    const Source& s = kSources[1];
    convert::Convert(Options(s, Out(c.file)));
    GDALDatasetUniquePtr in(GDALDataset::Open(In(s).c_str(), GDAL_OF_VECTOR));
    GDALDatasetUniquePtr out(GDALDataset::Open(Out(c.file).c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(in && out);
    // Both datasets are read as their first layer only, the source holding just one.
    OGRLayer& source = *in->GetLayer(0);
    OGRLayer& converted = *out->GetLayer(0);
    ASSERT_EQ(converted.GetFeatureCount(), source.GetFeatureCount());
    std::size_t checked = 0;
    // Converted features are pulled with GetNextFeature in step with the source's loop, so the
    // writer must keep feature order.
    for (auto& before : source) {
        OGRFeatureUniquePtr after(converted.GetNextFeature());
        ASSERT_TRUE(after && after->GetGeometryRef());
        std::vector<gisfixture::Point> from, to;
        // Points flattens every ring and member into one vertex list, so polygons with holes
        // compare vertex by vertex.
        gisfixture::Points(*before->GetGeometryRef(), from);
        gisfixture::Points(*after->GetGeometryRef(), to);
        ASSERT_EQ(to.size(), from.size());
        for (std::size_t i = 0; i < from.size(); ++i, ++checked) {
            // Only the false easting is passed; the fixture's other arguments are left as they
            // default.
            const auto tool = gisfixture::Msk74Of(from[i], s.falseEasting);
            // A tolerance of 0 asks for equal bits, not just equal values.
            if (c.tolerance == 0) {
                EXPECT_TRUE(SameBits(to[i].x, tool.x) && SameBits(to[i].y, tool.y)) << "vertex " << i;
            } else {
                EXPECT_NEAR(to[i].x, tool.x, c.tolerance);
                EXPECT_NEAR(to[i].y, tool.y, c.tolerance);
            }
            // Heights are compared only for formats marked as keeping them.
            if (c.z) {
                EXPECT_EQ(to[i].z, from[i].z);
            }
        }
    }
    // The 16 vertices must all have been visited, so an empty layer cannot pass the loop
    // unnoticed.
    EXPECT_EQ(checked, 16u);
}

// Each case's tolerance is the one its why text gives for the format's own number writing. Only
// the .tab case skips the height check.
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

// A case that must be refused. setup may make files in the fixture's folder and edit the options
// before the run. message is a substring the error must contain.
struct Refused {
    const char* why;
    std::function<void(ConvertTest&, convert::Options&)> setup;
    const char* message;
};

// gtest prints parameters through a PrintTo found beside their type. Without it, failures would
// dump the struct's bytes, std::function included, instead of the case's why.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.why; }

class ConvertRefusalTest : public ConvertTest, public ::testing::WithParamInterface<Refused> {};

// Refused with the source, layer and feature named; the output not made,
// no work folder left, the sources as they were.
TEST_P(ConvertRefusalTest, WritesNothing) {
    const Refused& c = GetParam();
    // Default run: the first source into out.gpkg, zone 2, which each setup changes as it needs.
    convert::Options o = Options(kSources[0], Out("out.gpkg"));
    c.setup(*this, o);
    // Listed after setup, so files the case made itself count as already there, and only the run's
    // changes show.
    const auto before = Listing(dir);
    // Any std::exception counts as the refusal. Convert returning normally fails the case.
    try {
        convert::Convert(o);
        ADD_FAILURE() << "not refused";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // An equal listing shows no output and no work folder were made, and no existing file, the
    // sources included, was removed.
    EXPECT_EQ(Listing(dir), before);
}

// A source of one layer, made in the test's folder.
std::string Make(ConvertTest& t, const char* file, int epsg, const char* wkt, OGRwkbGeometryType type = wkbUnknown) {
    const std::string path = t.Out(std::string("in/") + file);
    gisfixture::Make(path, "GPKG", epsg, {{"bad", type, {}, {{5, wkt, {}}}}});
    return path;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertRefusalTest,
                         ::testing::
                             Values(Refused{"a source in WGS 84",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // Only the WGS 84 source is given, so the refusal is
                                                // of its CRS.
                                                o.sources = {Make(t, "wgs.gpkg", 4326, "POINT (60 55)")};
                                            },
                                            "wgs.gpkg: layer 'bad': "},
                                    Refused{"a curve",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // A good source first, then one with a curve. The
                                                // refusal must still leave nothing of the first
                                                // source's conversion behind.
                                                o.sources = {t.In(kSources[0]),
                                                             Make(t, "arc.gpkg", 2536,
                                                                  "CIRCULARSTRING (20500000 6100000, "
                                                                  "20500100 6100100, 20500200 6100000)")};
                                            },
                                            "arc.gpkg: layer 'bad': feature 5: a Circular String, which msk74-convert "
                                            "cannot hold"},
                                    Refused{"M values",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // A point with an M value, refused at feature 5.
                                                o.sources = {Make(t, "m.gpkg", 2536, "POINT M (20500000 6100000 7)")};
                                            },
                                            "feature 5: a "},
                                    Refused{"a coordinate no zone has",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // The second vertex's northing of 1e300 lies outside
                                                // every zone. The message must give vertex 1 and
                                                // both numbers.
                                                o.sources = {Make(t, "far.gpkg", 2536,
                                                                  "LINESTRING (20500000 6100000, 20500000 1e300)")};
                                            },
                                            "feature 5: vertex 1 at easting 20500000, northing 1e+300"},
                                    Refused{"a meridian that is not the source's",
                                            [](ConvertTest&, convert::Options& o) { o.meridian = "61"; },
                                            "has the axial meridian 60, not --meridian 61"},
                                    Refused{"an output that exists",
                                            [](ConvertTest& t, convert::Options&) {
                                                // A user's file already at the output path, with no
                                                // --overwrite.
                                                std::ofstream(t.Out("out.gpkg")) << "mine";
                                            },
                                            "exists; give --overwrite"},
                                    Refused{"the output is the source, by another name",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // link.gpkg points at the source, so even with
                                                // --overwrite the output resolves to the file being
                                                // read.
                                                fs::create_symlink(t.In(kSources[0]), t.Out("link.gpkg"));
                                                o.output = t.Out("link.gpkg");
                                                o.overwrite = true;
                                            },
                                            "is the source '"},
                                    Refused{"the output folder is the source folder of shapefiles",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // Copies lakes' file set twice into in/shapes as a.*
                                                // and b*, so the folder reads as two layers and
                                                // serves as both source and output.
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
                                    Refused{"a file of the shapefile's set is the user's (out.dbf, out.cpg), only "
                                            "out.shp was checked",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // Only out.shp is free. Its side files .dbf and .cpg
                                                // already exist as the user's, and the message must
                                                // name out.cpg.
                                                o.sources = {t.In(kSources[1])};
                                                o.output = t.Out("out.shp");
                                                std::ofstream(t.Out("out.dbf")) << "mine";
                                                std::ofstream(t.Out("out.cpg")) << "CP1251";
                                            },
                                            "out.cpg exists; give --overwrite"},
                                    Refused{"a link as the target, even with --overwrite: it stays a link",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // A link to a user's file as the output. Even with
                                                // --overwrite it is refused instead of being
                                                // replaced or followed.
                                                std::ofstream(t.Out("theirs.gpkg")) << "theirs";
                                                fs::create_symlink(t.Out("theirs.gpkg"), t.Out("link.gpkg"));
                                                o.output = t.Out("link.gpkg");
                                                o.overwrite = true;
                                            },
                                            "link.gpkg is a link"},
                                    Refused{"a link to a folder as the folder of several layers",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // shapes is a link to the real folder. A folder
                                                // output of several layers must not be written
                                                // through it.
                                                fs::create_directories(t.dir / "real");
                                                fs::create_directory_symlink(t.dir / "real", t.dir / "shapes");
                                                o.sources = {t.In(kSources[1]), t.In(kSources[2])};
                                                o.output = t.Out("shapes");
                                                o.format = "ESRI Shapefile";
                                                o.overwrite = true;
                                            },
                                            "shapes is a link"},
                                    Refused{"a device as the folder of several layers",
                                            [](ConvertTest& t, convert::Options& o) {
                                                o.sources = {t.In(kSources[1]), t.In(kSources[2])};
                                                // A device path as the folder of a multi-layer
                                                // shapefile output.
                                                o.output = "/dev/null";
                                                o.format = "ESRI Shapefile";
                                                o.overwrite = true;
                                            },
                                            "/dev/null is a device"},
                                    Refused{"a zone the table has not",
                                            [](ConvertTest&, convert::Options& o) { o.zone = "4"; },
                                            "--zone 4: the zones are 1, 2 or 3"},
                                    Refused{"a CRS the source states, overridden by --source-crs",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // The source states WGS 84 while --source-crs says
                                                // EPSG:2536. The message must name both CRSs.
                                                o.sources = {Make(t, "wgs.gpkg", 4326, "POINT (60.5 55.1)")};
                                                o.sourceCrs = "EPSG:2536";
                                            },
                                            "wgs.gpkg: layer 'bad': it states its CRS 'WGS 84', not the --source-crs "
                                            "'EPSG:2536' ('Pulkovo 1942 / "
                                            "3-degree Gauss-Kruger zone 20') given"},
                                    Refused{"a central meridian that is no longitude",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // A source made with epsg 0, given a PROJ string
                                                // whose lon_0 of 420 is no longitude.
                                                o.sources = {Make(t, "nocrs.gpkg", 0, "POINT (20512345 6100000)")};
                                                o.sourceCrs =
                                                    "+proj=tmerc +lat_0=0 +lon_0=420 +k=1 +x_0=20500000 +ellps=krass "
                                                    "+units=m";
                                            },
                                            "nocrs.gpkg: layer 'bad': its CRS is 'unknown' (central meridian 420°, "
                                            "which is no longitude"},
                                    Refused{"another datum on the same ellipsoid (SK-95)",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // An SK-95 source: the same ellipsoid but another
                                                // datum, refused with advice on transforming it
                                                // first.
                                                o.sources = {Make(t, "sk95.gpkg", 20011, "POINT (11512345 6100000)")};
                                            },
                                            "sk95.gpkg: layer 'bad': its CRS 'Pulkovo 1995 / Gauss-Kruger zone 11' is "
                                            "on the datum 'Pulkovo_1995', "
                                            "not SK-42's (Pulkovo 1942): the same ellipsoid, but the same place has "
                                            "other numbers; transform the "
                                            "data to SK-42 (Pulkovo 1942) first, e.g. with ogr2ogr -t_srs EPSG:28411"},
                                    Refused{"a surveyor's list of coordinates: no geometry column",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // A semicolon CSV with X as the northing and no
                                                // geometry column. The advice must point to --xy.
                                                std::ofstream(t.Out("in/survey.csv"))
                                                    << "N;X;Y\n1;6100000.12;20512345.5\n2;6100100;20512400\n";
                                                o.sources = {t.Out("in/survey.csv")};
                                                o.sourceCrs = "EPSG:2536";
                                            },
                                            "survey.csv: layer 'survey': has no geometry column, so there is nothing "
                                            "to convert; read it as a "
                                            "surveyor's list of points (X the northing) with --xy X,Y and the list's "
                                            "SK-42 CRS as --source-crs"},
                                    Refused{"points whose columns GDAL would read, named otherwise",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // A comma CSV whose coordinates sit in columns named
                                                // east and north. The message must spell out the -oo
                                                // options naming them.
                                                std::ofstream(t.Out("in/wells.csv"))
                                                    << "id,east,north\n1,20512345.5,6100000.12\n";
                                                o.sources = {t.Out("in/wells.csv")};
                                                o.sourceCrs = "EPSG:2536";
                                            },
                                            "wells.csv: layer 'wells': has no geometry column, so there is nothing to "
                                            "convert; make its "
                                            "coordinate columns points with GDAL's open options X_POSSIBLE_NAMES (the "
                                            "easting's column) and "
                                            "Y_POSSIBLE_NAMES (the northing's): here X_POSSIBLE_NAMES=east "
                                            "Y_POSSIBLE_NAMES=north, given as -oo "
                                            "X_POSSIBLE_NAMES=east -oo Y_POSSIBLE_NAMES=north with the list's SK-42 "
                                            "CRS as --source-crs"},
                                    Refused{"an attribute table beside the layers",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // A GeoPackage layer with no geometry type and no
                                                // geometry, added beside the first source. It is not
                                                // a replacement for it.
                                                const std::string path = t.Out("in/owners.gpkg");
                                                gisfixture::Make(
                                                    path, "GPKG", 0,
                                                    {{"owners", wkbNone, {{"n", OFTString}}, {{1, nullptr, {"x"}}}}});
                                                o.sources.push_back(path);
                                            },
                                            "owners.gpkg: layer 'owners': has no geometry column, so there is nothing "
                                            "to convert; it holds "
                                            "attributes only"},
                                    Refused{"a VRT whose source GDAL cannot open",
                                            [](ConvertTest& t, convert::Options& o) {
                                                // A VRT whose source CSV was never made, so GDAL
                                                // fails opening it. x and y are swapped, as in the
                                                // surveyor's X-northing lists.
                                                std::ofstream(t.Out("in/gone.vrt"))
                                                    << "<OGRVRTDataSource><OGRVRTLayer name=\"pts\"><SrcDataSource>"
                                                    << t.Out("gone.csv")
                                                    << "</SrcDataSource><LayerSRS>EPSG:2536</LayerSRS><GeometryField "
                                                       "encoding=\"PointFromColumns\" "
                                                       "x=\"Y\" y=\"X\"/></OGRVRTLayer></OGRVRTDataSource>";
                                                o.sources = {t.Out("in/gone.vrt")};
                                            },
                                            "gone.vrt: layer 'pts': GDAL reported an error reading it: Failed to open "
                                            "datasource"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// One source value that lies outside the domain. messages are substrings the one error must
// contain.
struct OutOfDomain {
    const char* why;
    int epsg;
    const char* wkt;
    const char* zone;
    const char* output;  // MapInfo's bounds are a pass of their own before the writing
    std::vector<const char*> messages;
};

// Numbers their CRS contradicts (the zone number missing, carried or of
// another zone, far from the meridian, far from the MSK-74 zone): each
// refused with its feature, vertex, distance and likely cause, at the end
// where it leaves the domain; before, they came out as plausible numbers or
// as 10^18.
TEST_F(ConvertTest, VerticesOutsideTheDomainAreRefusedWithTheirLikelyCause) {
    // Worked numbers: 20,500,000 − 512,345 = 19,987,655 m, or 19987.7 km west. 20,512,345 −
    // 11,500,000 = 9,012,345 m, or 9012.3 km east of meridian 63°. 20,990,000 − 20,500,000 = 490
    // km.
    const OutOfDomain cases[] = {
        {"numbers without the zone number of the CRS's false easting",
         gisfixture::kZone20,
         "LINESTRING (20512345 6100000, 512345 6100000)",
         "2",
         "out.gpkg",
         {"nozone.gpkg: layer 'bad': feature 5: vertex 1 at easting 512345, northing 6100000 lies 19987.7 km west of "
          "the axial meridian 60°",
          "; likely the numbers lack the zone number 20 that the CRS's false easting 20,500,000 has (nothing "
          "written)"}},
        {"the same, found by MapInfo's pass for its bounds",
         gisfixture::kZone20,
         "POINT (512345 6100000)",
         "2",
         "out.tab",
         {"nozone.gpkg: layer 'bad': feature 5: vertex 0", "lack the zone number 20"}},
        {"numbers with a zone number their CRS lacks",
         gisfixture::kCm60,
         "POINT (20512345 6100000)",
         "2",
         "out.gpkg",
         {"feature 5: vertex 0 at easting 20512345",
          "likely the numbers carry the zone number 20 (easting 20,512,345) that the CRS's false easting 500,000 "
          "lacks"}},
        {"a CRS of zone 11 over numbers of zone 20",
         kZone11,
         "POINT (20512345 6100000)",
         "2",
         "out.gpkg",
         {"lies 9012.3 km east of the axial meridian 63°",
          "likely the numbers are of zone 20 but the CRS is of zone 11 (false easting 11,500,000)"}},
        {"99,999,999, under the magnitude limit",
         gisfixture::kZone20,
         "POINT (99999999 99999999)",
         "2",
         "out.gpkg",
         {"vertex 0 at easting 99999999, northing 99999999 lies beyond latitude 84°"}},
        {"an easting 490 km from the meridian",
         gisfixture::kZone20,
         "POINT (20990000 6100000)",
         "2",
         "out.gpkg",
         {"lies 490.0 km (7.", "likely a wrong CRS or axial meridian"}},
        {"data at 78° into zone 1",
         2542,
         "POINT (26450000 6100000)",
         "1",
         "out.gpkg",
         {"would lie 1218.9 km (19.", "east of the MSK-74 zone's meridian 58°02′",
          "likely MSK-74 zone 1 is too far from these data; zone 3's meridian is nearest"}},
    };
    // Each case gets its own nozone.gpkg and a listing taken after it is made. That file is
    // removed at the end of the case, so the next case's Make starts afresh.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        convert::Options o = Options(kSources[0], Out(c.output), c.zone);
        o.sources = {Make(*this, "nozone.gpkg", c.epsg, c.wkt)};
        const auto before = Listing(dir);
        try {
            convert::Convert(o);
            ADD_FAILURE() << "converted";
        } catch (const gis::GisError& e) {
            for (const char* m : c.messages) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
        }
        EXPECT_EQ(Listing(dir), before);
        // Removes the case's source, so the listing of the next case doesn't include it.
        fs::remove(o.sources[0]);
    }
}

// --source-crs equal to the CRS a source states is no conflict, and one that
// names no datum (a bare PROJ string) is taken as SK-42 and said in a note:
// the numbers bit for bit those of the EPSG code's.
TEST_F(ConvertTest, AGivenCrsEqualToTheStatedOneOrNamingNoDatum) {
    // --source-crs equal to the zone-20 code the first source states: no note, and the same 26
    // vertices converted.
    convert::Options same = Options(kSources[0], Out("same.gpkg"));
    same.sourceCrs = "EPSG:2536";
    EXPECT_TRUE(convert::Convert(same).notes.empty());
    EXPECT_EQ(ExpectConverted(kSources[0], Out("same.gpkg"), 2), 26);

    const std::string bare = Out("in/bare.shp");
    // The shapefile layers made again with epsg 0, so the CRS comes only from the PROJ string
    // given below.
    gisfixture::Make(bare, "ESRI Shapefile", 0, gisfixture::ShapefileLayers());
    convert::Options o = Options(kSources[1], Out("bare.gpkg"));
    o.sources = {bare};
    // Names the Krassovsky ellipsoid but no datum, which triggers the single note checked next.
    o.sourceCrs = "+proj=tmerc +lat_0=0 +lon_0=60 +k=1 +x_0=500000 +y_0=0 +ellps=krass +units=m";
    const convert::Counts done = convert::Convert(o);
    ASSERT_EQ(done.notes.size(), 1u);
    EXPECT_EQ(done.notes[0], bare +
                                 ": layer 'bare': its CRS 'unknown' names no datum ('Unknown based on Krassovsky, "
                                 "1942 ellipsoid'), only the Krassovsky ellipsoid: taken as SK-42 (Pulkovo 1942)");
    // The same run with an EPSG code instead of the PROJ string. Its features must equal the bare
    // run's, showing the note changed nothing in the numbers.
    convert::Options epsg = o;
    epsg.sourceCrs = "EPSG:2595";
    epsg.output = Out("epsg.gpkg");
    EXPECT_TRUE(convert::Convert(epsg).notes.empty());
    EXPECT_EQ(gisfixture::Read(Out("bare.gpkg"))[0].features, gisfixture::Read(Out("epsg.gpkg"))[0].features);
}

// The program itself: its exit codes, --quiet, --overwrite.
int RunProgram(const std::string& arguments) {
    // Runs the built program through the shell with stderr discarded. Returns its exit code, or -1
    // when it ended by a signal.
    const int status = std::system((std::string(MSK74_CONVERT) + " " + arguments + " 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConvertTest, TheProgramsExitCodes) {
    // Exit codes: 1 for a refusal while running, 0 for success, 2 for bad arguments, as the calls
    // below expect.
    const std::string in = In(kSources[0]), out = Out("cli.gpkg");
    // A GeoPackage whose numbers lack the zone number of its CRS: refused, where it gave 9.77e18 and 0.
    EXPECT_EQ(
        RunProgram("--zone 2 --quiet " + Make(*this, "nozone.gpkg", gisfixture::kZone20, "POINT (512345 6100000)") +
                   " --output " + out),
        1);
    // The refused run must not have made cli.gpkg.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(RunProgram("--zone 2 --quiet " + in + " --output " + out), 0);
    EXPECT_EQ(ExpectConverted(kSources[0], out, 2), 26);
    // The output from the run before now exists, so without --overwrite the run is refused.
    EXPECT_EQ(RunProgram("--zone 2 --quiet " + in + " --output " + out), 1) << "exists";
    // --overwrite replaces it. --meridian 60.0 is accepted as equal to the source's 60.
    EXPECT_EQ(RunProgram("--zone 2 --quiet --overwrite --meridian 60.0 " + in + " --output " + out), 0);
    // /dev/stdout led to a file: a link, refused, never replaced (as root it was).
    EXPECT_EQ(RunProgram("--zone 2 --quiet --overwrite --format GPKG " + in + " --output /dev/stdout > " +
                         Out("stdout.gpkg")),
              1);
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    EXPECT_EQ(fs::file_size(Out("stdout.gpkg")), 0u);
    // Missing --output is an argument error, code 2.
    EXPECT_EQ(RunProgram("--zone 2 " + in), 2) << "no output";
    EXPECT_EQ(RunProgram("--zone 9 " + in + " --output " + Out("x.gpkg")), 2);
    EXPECT_EQ(RunProgram("--zone 2 --jobs 0 " + in + " --output " + Out("x.gpkg")), 2);
    // Neither the bad zone nor --jobs 0 may have made x.gpkg.
    EXPECT_FALSE(fs::exists(Out("x.gpkg")));
}

// The old set of a shapefile replaced whole with --overwrite: its stale
// index and the user's side files gone, nothing of the old beside the new.
TEST_F(ConvertTest, OverwriteReplacesAShapefilesWholeSet) {
    // The first run makes out.shp. The stale side files are then added beside it before the second
    // run.
    convert::Options o = Options(kSources[1], Out("out.shp"));
    convert::Convert(o);
    for (const char* stale : {"out.qix", "out.sbn", "out.sbx", "out.qpj", "out.shp.xml"})
        std::ofstream(Out(stale)) << "stale";
    // The second run over the same set must take every stale side file away with the old set.
    o.overwrite = true;
    convert::Convert(o);
    for (const char* stale : {"out.qix", "out.sbn", "out.sbx", "out.qpj", "out.shp.xml"})
        EXPECT_FALSE(fs::exists(Out(stale))) << stale;
    // The replaced shapefile holds exactly the source's features, with nothing of the old set read
    // along.
    EXPECT_EQ(gisfixture::Read(Out("out.shp"))[0].features.size(),
              gisfixture::Read(In(kSources[1]))[0].features.size());
}

// Another run (or the user) writes into the new folder while this one
// works: this run fails without replacing theirs, and takes away only its
// own files, the folder staying with theirs in it.
TEST_F(ConvertTest, ARunThatFailsLateKeepsWhatOthersWroteMeanwhile) {
    // Two sources into a new folder of shapefiles, so more than one file gets finished.
    convert::Options o = Options(kSources[1], Out("shapes"));
    o.sources = {In(kSources[1]), In(kSources[2])};
    o.format = "ESRI Shapefile";
    int files = 0;
    // The callback's third argument is true while a file is being finished. At the first such call
    // it writes a user's file and an other run's родники.shp into the new folder.
    const auto others = [&](const convert::Counts&, std::uint64_t, bool finishing) {
        if (!finishing || ++files != 1) return;
        std::ofstream(Out("shapes/notes.txt")) << "the user's";
        std::ofstream(Out("shapes/родники.shp")) << "the other run's";
    };
    // The run must fail when it meets the other run's родники.shp and name it.
    try {
        convert::Convert(o, others);
        ADD_FAILURE() << "the other run's file replaced";
    } catch (const gis::GisError& e) {
        EXPECT_NE(std::string(e.what()).find("родники.shp"), std::string::npos) << e.what();
    }
    // Afterwards only the two foreign files remain. The run removed its own lakes and тропы files
    // but left the folder, since it isn't empty.
    EXPECT_EQ(Listing(dir / "shapes"), (std::vector<std::string>{Out("shapes/notes.txt"), Out("shapes/родники.shp")}));
    EXPECT_EQ(FileText(Out("shapes/родники.shp")), "the other run's");

    // Failing late into a folder it made and nobody else wrote to: the folder goes too.
    files = 0;
    o.output = Out("new/deeper");
    const auto late = [&](const convert::Counts&, std::uint64_t, bool finishing) {
        // At the second finishing call, a foreign родники.shp appears inside a folder two levels
        // deep that the run made.
        if (finishing && ++files == 2) std::ofstream(Out("new/deeper/родники.shp")) << "the other run's";
    };
    EXPECT_THROW(convert::Convert(o, late), gis::GisError);
    // With the foreign file removed, none of the run's own lakes.* may remain.
    fs::remove(Out("new/deeper/родники.shp"));
    EXPECT_FALSE(fs::exists(Out("new/deeper/lakes.shp")));
}

// A file that appears where the run writes while it writes (a second run
// into the same new target) is never replaced without --overwrite.
TEST_F(ConvertTest, TwoRunsIntoOneNewTargetNeverReplaceEachOther) {
    // The same check for a single-file output and for a shapefile set.
    for (const char* output : {"race.gpkg", "race.shp"}) {
        SCOPED_TRACE(output);
        convert::Options o = Options(kSources[1], Out(output));
        // Writes the target during every finishing step, so the file appears between the run's own
        // check and its move into place.
        const auto second = [&](const convert::Counts&, std::uint64_t, bool finishing) {
            if (finishing) std::ofstream(Out(output)) << "the second run's";
        };
        EXPECT_THROW(convert::Convert(o, second), gis::GisError);
        // Refused without --overwrite, and the second run's file is untouched.
        EXPECT_EQ(FileText(Out(output)), "the second run's");
        o.overwrite = true;
        // With --overwrite, the callback writes again during this run, and the run then replaces
        // that file with its result.
        convert::Convert(o, second);
        EXPECT_NE(FileText(Out(output)), "the second run's");
    }
}

// A stop asked while the file is closed and flushed is honoured up to the
// last file moved into place: nothing written, where it was ignored.
TEST_F(ConvertTest, AStopWhileFinishingWritesNothing) {
    // Both the single-file output and the shapefile set.
    for (const char* output : {"late.gpkg", "late.shp"}) {
        SCOPED_TRACE(output);
        std::atomic<bool> stop{false};
        convert::Options o = Options(kSources[1], Out(output));
        o.stop = &stop;
        const auto before = Listing(dir);
        EXPECT_THROW(convert::Convert(o,
                                      [&](const convert::Counts&, std::uint64_t, bool finishing) {
                                          // Asks to stop during the finishing step. The run must
                                          // throw Stopped and leave the folder as it was.
                                          if (finishing) stop = true;
                                      }),
                     convert::Stopped);
        EXPECT_EQ(Listing(dir), before);
    }
}

// Layers named '.', '..' or '' become files of a visible name in a folder
// output, not '..geojson', '...geojson' or '.geojson'.
TEST_F(ConvertTest, OddLayerNamesGiveVisibleFileNames) {
    // Three GeoJSON sources in one GeoJSON folder output.
    convert::Options o = Options(kSources[0], Out("odd"));
    o.sources.clear();
    for (const char* name : {".", "..", ""}) {
        // The index in the file name is the count of sources so far: odd0, odd1, odd2.
        const std::string path = Out(std::string("in/odd") + std::to_string(o.sources.size()) + ".geojson");
        std::ofstream(path)
            << R"({"type": "FeatureCollection", "name": ")" << name
            << R"(", "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::2536"}}, "features": [{"type": "Feature", "properties": {"n": 1}, )"
               R"("geometry": {"type": "Point", "coordinates": [20512345, 6100000]}}]})";
        o.sources.push_back(path);
    }
    o.format = "GeoJSON";
    convert::Convert(o);
    // The three odd names each become "layer", with _2 and _3 added to keep the file names
    // distinct.
    EXPECT_EQ(Listing(dir / "odd"), (std::vector<std::string>{Out("odd/layer.geojson"), Out("odd/layer_2.geojson"),
                                                              Out("odd/layer_3.geojson")}));
}

// Lines enough that a run takes a while: count lines of 100 vertices in
// SK-42 3° zone 20.
void MakeLines(const std::string& path, int count) {
    // A GeoPackage with count lines of 100 vertices each, used to make runs long or large enough
    // to interrupt or to fill a disk.
    GDALDatasetUniquePtr ds(
        GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRSpatialReference srs = gisfixture::Epsg(gisfixture::kZone20);
    OGRLayer* layer = ds->CreateLayer("lines", &srs, wkbLineString, nullptr);
    // One integer field per feature, holding the line's index.
    OGRFieldDefn number("n", OFTInteger);  // MapInfo's files want a field
    layer->CreateField(&number);
    // All features go in one transaction, so writing thousands of them stays quick.
    ds->StartTransaction();
    for (int n = 0; n < count; ++n) {
        OGRFeature f(layer->GetLayerDefn());
        f.SetField(0, n);
        OGRLineString line;
        // Line n starts at easting 20,450,000 + 7.25n. Each vertex steps 1.5 m east and 0.75 m
        // north. For n = 4999 that is 20,486,242.75 up to 20,486,391.25, all within 50 km of the
        // zone's false easting.
        for (int i = 0; i < 100; ++i) line.addPoint(20'450'000.0 + n * 7.25 + i * 1.5, 6'050'000.0 + i * 0.75);
        f.SetGeometry(&line);
        // Check reports which file a failed write belonged to.
        gisfixture::Check(layer->CreateFeature(&f) == OGRERR_NONE, "write " + path);
    }
    ds->CommitTransaction();
}

// One signal to send. status is the exit code expected, -1 if the run dies of the signal.
// folderStays says whether the work folder remains.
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
    // 5000 lines of 100 vertices, so the run is still writing when the signal arrives.
    MakeLines(in, 5000);
    const pid_t pid = ::fork();
    // The child execs the program. If exec fails, _exit(127) ends it without running the test
    // process's own exit handlers.
    if (pid == 0) {
        ::execl(MSK74_CONVERT, MSK74_CONVERT, "--quiet", "--zone", "2", in.c_str(), "--output", out.c_str(), nullptr);
        ::_exit(127);
    }
    // True while a ".msk74-convert-" folder exists directly in the test folder, which shows the
    // run has started writing.
    auto working = [&] {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().find(".msk74-convert-") != std::string::npos) return true;
        return false;
    };
    // Waits up to 5000 polls of 200 µs, or about 1 s, for the work folder to appear.
    for (int i = 0; i < 5000 && !working(); ++i) ::usleep(200);
    ASSERT_TRUE(working()) << "the run made no work folder";
    ::kill(pid, c.number);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A kill must end the run by the signal itself. INT and TERM must end it by exit code 130.
    if (c.status < 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
    EXPECT_FALSE(fs::exists(out));
    // The work folder is left only after a kill.
    EXPECT_EQ(working(), c.folderStays);
    // A later run into the same output must succeed, and must take away the folder a kill left.
    EXPECT_EQ(RunProgram("--quiet --zone 2 " + In(kSources[0]) + " --output " + out), 0);
    EXPECT_FALSE(working());
    EXPECT_EQ(ExpectConverted(kSources[0], out, 2), 26);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertSignalTest,
                         ::testing::Values(Signal{SIGINT, 130, false, "Ctrl+C"}, Signal{SIGTERM, 130, false, "TERM"},
                                           Signal{SIGKILL, -1, true, "a kill, which nothing can catch"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The output format to fill, the message part the error must hold, and the behaviour the case
// exercises.
struct FullDisk {
    const char* output;
    const char* message;
    const char* why;
};

// A full disk (a file size limit, which fails writes the same way) halfway
// through: refused, no output, no work folder, and the cause said, whether
// the driver says a write failed (SQLite, whose next error names a table
// its rollback took) or not at all (GeoJSON, FlatGeobuf: their files came
// out cut short, exit 0).
TEST_F(ConvertTest, AFullDiskRefusesAndLeavesNothing) {
    // Each case is one output format. The second field must appear in the run's error.
    const FullDisk cases[] = {
        {"full.gpkg", "layer 'lines' cannot be written", "SQLite: said, but as 'no such table'; now met at a commit"},
        {"full.geojson", "cannot write ", "GeoJSON: not said at all"},
        {"full.fgb", "cannot write ", "FlatGeobuf: not said at all"},
        {"full.geojsonl", "cannot write ", "GeoJSON sequence: cut short, exit 0"},
        {"full.gml", "cannot write ", "GML: cut short, exit 0"},
        {"full.kml", "cannot write ", "KML: cut short, exit 0"},
        {"full.mif", "cannot write ", "MapInfo interchange (.mif beside .mid): cut short, exit 0"},
    };
    // The log sits beside the test folder, not inside it, so it stays out of the before-and-after
    // listing.
    const std::string in = Out("in/lines.gpkg"), log = Out("../msk74-convert-full-" + std::to_string(::getpid()));
    MakeLines(in, 2000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string out = Out(c.output);
        const auto before = Listing(dir);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A file size limit of 1 << 20 = 1,048,576 bytes, the number the message must quote.
            const rlimit limit{1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // The program's stderr goes into the log for the checks below.
            const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, 2);
            ::execl(MSK74_CONVERT, MSK74_CONVERT, "--zone", "2", in.c_str(), "--output", out.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The run must exit, not die of the signal a write past the limit raises by default.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // Nothing of the cut-short output or of the work folder may remain.
        EXPECT_EQ(Listing(dir), before);
        const std::string said = FileText(log);
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_NE(said.find("reached the file size limit (ulimit -f) of 1,048,576 bytes"), std::string::npos) << said;
    }
    fs::remove(log);
}

// A disk that is really full: a 1 MB tmpfs in a mount namespace of the
// run's own (as root, or in a user namespace where they are allowed).
TEST_F(ConvertTest, AReallyFullDiskIsSaidToBeFull) {
    // small becomes the mount point of a 1 MB tmpfs, seen only inside the child's namespace.
    const std::string in = Out("in/lines.gpkg"), small = Out("small"),
                      log = Out("../msk74-convert-tmpfs-" + std::to_string(::getpid()));
    MakeLines(in, 2000);
    fs::create_directories(small);
    for (const char* output : {"full.gpkg", "full.geojson", "full.geojsonl", "full.gml", "full.kml", "full.mif"}) {
        SCOPED_TRACE(output);
        const std::string out = small + "/" + output;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Read before unshare. Inside a new user namespace the ids would no longer be the
            // caller's until the maps are written.
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            // A mount namespace alone works with privileges. Otherwise a user namespace is tried,
            // and 77 marks neither being possible.
            if (::unshare(CLONE_NEWNS) != 0) {
                if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
                // The kernel requires setgroups to be denied before an unprivileged process may
                // write gid_map.
                std::ofstream("/proc/self/setgroups") << "deny";
                // Maps root inside the namespace to the caller's own uid and gid, one id each.
                std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
                std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
            }
            // Makes all mounts private first, so the tmpfs mount doesn't propagate outside, then
            // mounts 1 MB over small.
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
                ::_exit(77);
            const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, 2);
            // The run is a grandchild. Its parent stays in the namespace to look at the tmpfs
            // after the run ends.
            const pid_t run = ::fork();
            if (run == 0) {
                ::execl(MSK74_CONVERT, MSK74_CONVERT, "--zone", "2", in.c_str(), "--output", out.c_str(), nullptr);
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(run, &status, 0);
            // What it left on that disk, seen only from inside the namespace.
            const bool empty = fs::is_empty(small);
            ::_exit(!WIFEXITED(status) ? 126 : empty ? WEXITSTATUS(status) : 99);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // Skips the whole test, not only this format, when no tmpfs can be mounted.
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
        EXPECT_EQ(WEXITSTATUS(status), 1) << "99: something left on the full disk";
        const std::string said = FileText(log);
        // The message must say the disk is full and that nothing was written.
        EXPECT_NE(said.find("disk is full"), std::string::npos) << said;
        EXPECT_NE(said.find("nothing written"), std::string::npos) << said;
    }
    fs::remove(log);
}

// A PostGIS table as the source and as the target: a private cluster, the
// GeoPackage's layers converted into new tables, those converted back out
// equal to the file's own conversion.
TEST_F(ConvertTest, PostgisSourceAndTarget) {
    // A private PostgreSQL cluster for this test. Gdal() gives the connection string GDAL opens.
    pgtest::PostgresCluster cluster;
    convert::Options o = Options(kSources[2], cluster.Gdal());
    // Zone 11's two layers become new tables in the database: 8 vertices in all.
    convert::Convert(o);
    EXPECT_EQ(ExpectConverted(kSources[2], cluster.Gdal(), 2), 8);
    try {
        // The tables now exist, so a second run without --overwrite is refused.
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
        ASSERT_TRUE(ds->CopyLayer(zone11->GetLayerByName("родники"), "sk42"));
    }
    convert::Options back;
    back.zone = "2";
    // The PG connection string with "tables=sk42" limits the source to that one table.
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
    // The source table still holds its 2 rows after the refusal.
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM sk42"), "2");
}

// A file's layer named like a PG source's table, written into that
// database: the source's reads would wait on the target's own transaction.
// Refused before writing, naming both, by its name as the database takes
// it (laundered, in the connection's schema, or qualified).
TEST_F(ConvertTest, AnyPostgisSourcesTableIsNoTarget) {
    // Two tables named roads, one in the default schema and one in the schema "other".
    pgtest::PostgresCluster cluster;
    cluster.Sql("CREATE SCHEMA other");
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(cluster.Gdal().c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        GDALDatasetUniquePtr zone11(GDALDataset::Open(In(kSources[2]).c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds && zone11);
        ASSERT_TRUE(ds->CopyLayer(zone11->GetLayerByName("родники"), "roads"));
        ASSERT_TRUE(ds->CopyLayer(zone11->GetLayerByName("родники"), "other.roads"));
    }
    const struct {
        const char* layer;  // the file's
        const char* table;  // the PG source's
    } cases[] = {{"roads", "roads"}, {"Roads", "roads"}, {"public.roads", "roads"}, {"other.roads", "other.roads"}};
    GDALDriver* gpkg = GetGDALDriverManager()->GetDriverByName("GPKG");
    ASSERT_NE(gpkg, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layer);
        const std::string file = Out(std::string("named-") + c.layer + ".gpkg");
        {
            GDALDatasetUniquePtr ds(gpkg->Create(file.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
            GDALDatasetUniquePtr zone11(GDALDataset::Open(In(kSources[2]).c_str(), GDAL_OF_VECTOR));
            ASSERT_TRUE(ds && zone11);
            ASSERT_TRUE(ds->CopyLayer(zone11->GetLayerByName("родники"), c.layer));
        }
        convert::Options o;
        o.zone = "2";
        // The file's layer and the PG source's table go into that same database.
        o.sources = {file, cluster.Gdal() + " tables=" + c.table};
        o.output = cluster.Gdal();
        o.overwrite = true;
        o.lockTimeoutMs = 2000;  // were it not refused, a timeout rather than a hang
        try {
            convert::Convert(o);
            ADD_FAILURE() << "the source table written over";
        } catch (const gis::GisError& e) {
            const std::string said = e.what();
            EXPECT_NE(said.find("is the source table"), std::string::npos) << said;
            EXPECT_NE(said.find(c.layer), std::string::npos) << said;
            // An unqualified table must be named with its public schema, and a qualified one as
            // given.
            EXPECT_NE(said.find(std::string(c.table).find('.') == std::string::npos ? std::string("public.") + c.table
                                                                                    : std::string(c.table)),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find("nothing written"), std::string::npos) << said;
        }
    }
    // Both tables keep their rows.
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM roads"), "2");
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM other.roads"), "2");
    // No table was added: 3 user tables remain outside the system and extension schemas.
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
                          "'information_schema', 'tiger', 'topology')"),
              "3");  // roads, other.roads, spatial_ref_sys
}

// A source table another connection holds: the read fails after the lock
// timeout, naming the table, rather than waiting for ever.
TEST_F(ConvertTest, ALockedPostgisSourceTimesOut) {
    pgtest::PostgresCluster cluster;
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(cluster.Gdal().c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        GDALDatasetUniquePtr zone11(GDALDataset::Open(In(kSources[2]).c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds && zone11);
        ASSERT_TRUE(ds->CopyLayer(zone11->GetLayerByName("родники"), "sk42"));
    }
    // A second connection holds the table, kept open until the end of the test.
    GDALDatasetUniquePtr holder(GDALDataset::Open(cluster.Gdal().c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->StartTransaction(), OGRERR_NONE);
    // ACCESS EXCLUSIVE blocks even plain reads of sk42.
    holder->ExecuteSQL("LOCK TABLE sk42 IN ACCESS EXCLUSIVE MODE", nullptr, nullptr);
    convert::Options o;
    o.zone = "2";
    o.sources = {cluster.Gdal() + " tables=sk42"};
    o.output = Out("locked.gpkg");
    // The source read must give up after 500 ms instead of waiting on the holder.
    o.lockTimeoutMs = 500;
    try {
        convert::Convert(o);
        ADD_FAILURE() << "read a locked table";
    } catch (const gis::GisError& e) {
        const std::string said = e.what();
        EXPECT_NE(said.find("lock timeout"), std::string::npos) << said;
        EXPECT_NE(said.find("sk42"), std::string::npos) << said;
    }
    // The timed-out read leaves no output file.
    EXPECT_FALSE(fs::exists(o.output));
    // Releases the lock before the cluster is torn down.
    holder->RollbackTransaction();
}

// TERM or Ctrl+C while a table's lock is awaited, the source's or the
// target's: the run stops (its statement cancelled), not at the lock timeout.
TEST_F(ConvertTest, AStopEndsAWaitOnALock) {
    pgtest::PostgresCluster cluster;
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(cluster.Gdal().c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        GDALDatasetUniquePtr zone11(GDALDataset::Open(In(kSources[2]).c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds && zone11);
        ASSERT_TRUE(ds->CopyLayer(zone11->GetLayerByName("родники"), "sk42"));
        // sk42 serves as a source table. родники is the table a GeoPackage source will be written
        // into.
        ASSERT_TRUE(ds->CopyLayer(zone11->GetLayerByName("родники"), "родники"));
    }
    const struct {
        const char* locked;
        std::vector<std::string> sources;
        std::string output;
    } cases[] = {{"sk42", {cluster.Gdal() + " tables=sk42"}, Out("stopped.gpkg")},
                 {"родники", {In(kSources[2])}, cluster.Gdal()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locked);
        // A fresh holder per case, locking the case's table by its quoted name.
        GDALDatasetUniquePtr holder(GDALDataset::Open(cluster.Gdal().c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(holder);
        ASSERT_EQ(holder->StartTransaction(), OGRERR_NONE);
        holder->ExecuteSQL(("LOCK TABLE \"" + std::string(c.locked) + "\" IN ACCESS EXCLUSIVE MODE").c_str(), nullptr,
                           nullptr);
        std::atomic<bool> stop{false};
        convert::Options o;
        o.zone = "2";
        o.sources = c.sources;
        o.output = c.output;
        o.overwrite = true;
        o.lockTimeoutMs = 60000;  // a stop that waited for it would make the run fail instead
        o.stop = &stop;
        // Sets stop after 500 ms, well before the 60 s lock timeout. A Stopped exception therefore
        // shows the wait was ended by the stop.
        std::thread signal([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
        });
        EXPECT_THROW(convert::Convert(o), convert::Stopped);
        // Joined before the rollback, so the stop is set before the lock is released.
        signal.join();
        holder->RollbackTransaction();
    }
    // Neither stopped run left its file output.
    EXPECT_FALSE(fs::exists(Out("stopped.gpkg")));
    // The target table keeps its 2 rows.
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM \"родники\""), "2");
}

}  // namespace

// What a program prints on its standard output, and its exit code.
std::pair<std::string, int> Output(const std::string& command) {
    // Reads the whole of the command's stdout through popen. Callers append 2>&1 when they want
    // stderr too.
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"", -1};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose gives a wait status, turned into the exit code, or -1 when the command didn't exit
    // normally.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Rows of a GeoPackage's own SQL, one line each.
std::vector<std::string> Rows(const std::string& file, const char* sql) {
    // A failure to open or to run the SQL comes back as a one-row message, so a comparison shows
    // it instead of crashing.
    std::vector<std::string> rows;
    GDALDatasetUniquePtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds) return {"cannot open " + file};
    OGRLayer* result = ds->ExecuteSQL(sql, nullptr, nullptr);
    if (!result) return {"cannot run " + std::string(sql)};
    for (auto& f : *result) {
        std::string row;
        // Fields are joined with '|', one string per row.
        for (int i = 0; i < f->GetFieldCount(); ++i) row += std::string(i ? "|" : "") + f->GetFieldAsString(i);
        rows.push_back(row);
    }
    // The result layer from ExecuteSQL belongs to the dataset and is handed back before it closes.
    ds->ReleaseResultSet(result);
    return rows;
}

// Layer names in the dataset's order; empty when the file cannot be opened.
std::vector<std::string> LayerNames(const std::string& file) {
    std::vector<std::string> names;
    GDALDatasetUniquePtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (ds)
        for (OGRLayer* layer : ds->GetLayers()) names.push_back(layer->GetName());
    return names;
}

// A CSV of points, its coordinates in columns E and N.
const char kPointsCsv[] = "id,E,N,name\n1,11480000.5,6105000.25,a\n2,11520000.75,6130000.125,b\n";

struct GdalOptionCase {
    const char* why;
    bool csv;            // the source: kPointsCsv, else zone11.gpkg
    const char* layers;  // after the source
    const char* both;    // given to ogr2ogr and to the converter alike
    const char* copy;    // to ogr2ogr alone
    const char* ours;    // to the converter alone
};
void PrintTo(const GdalOptionCase& c, std::ostream* os) { *os << c.why; }

class GdalOptionTest : public ConvertTest, public ::testing::WithParamInterface<GdalOptionCase> {};

// Each option as ogr2ogr takes it: the converter's target holds what
// ogr2ogr's plain copy holds (layers in order, tables and indexes, fields,
// features, FIDs), every vertex that copy's converted by the series.
TEST_P(GdalOptionTest, ChoosesWhatOgr2ogrChooses) {
    // Each case runs ogr2ogr and the program with the same options, then compares the two
    // GeoPackages.
    const GdalOptionCase& c = GetParam();
    // A copy, so the file name can change to points.csv while zone 11's false easting and meridian
    // stay for the expected numbers.
    Source s = kSources[2];
    if (c.csv) {
        s.file = "points.csv";
        std::ofstream(In(s)) << kPointsCsv;
    }
    const std::string copy = Out("copy.gpkg"), out = Out("out.gpkg");
    const std::string source = In(s) + " " + c.layers + " " + c.both;
    // Run through the shell, so quoted -where texts reach ogr2ogr as single arguments.
    ASSERT_EQ(std::system(("ogr2ogr -f GPKG " + copy + " " + source + " " + c.copy).c_str()), 0);
    ASSERT_EQ(RunProgram("--zone 2 --quiet " + source + " " + c.ours + " --output " + out), 0);
    EXPECT_EQ(LayerNames(out), LayerNames(copy));
    // sqlite_master lists tables, indexes and triggers by name, so a spatial index present in one
    // file but not the other shows here.
    const char* schema = "SELECT type, name FROM sqlite_master ORDER BY name";
    EXPECT_EQ(Rows(out, schema), Rows(copy, schema));
    const char* columns = "SELECT table_name, column_name, geometry_type_name, z FROM gpkg_geometry_columns";
    EXPECT_EQ(Rows(out, columns), Rows(copy, columns));
    // ogr2ogr's copy keeps the source's numbers and serves as the reference. Its features, in
    // their filtered and renamed form, are what the converter's must match after conversion.
    EXPECT_GT(ExpectConverted(s, out, 2, true, copy), 0);
}

// No name generator is given, so gtest names the cases by index, and PrintTo shows their why.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdalOptionTest,
    ::testing::Values(GdalOptionCase{"layers chosen by name come in the order given, not the file's", false,
                                     "родники тропы", "", "", ""},
                      GdalOptionCase{"-where keeps the features the source's SQL keeps", false, "тропы",
                                     "-where '\"длина\" > 1'", "", ""},
                      GdalOptionCase{"-spat is a box in the source's CRS, every layer filtered", false, "",
                                     "-spat 11470000 6100000 11490000 6108000", "", ""},
                      GdalOptionCase{"-select keeps the fields named, in its order", false, "тропы",
                                     "-select длина,вид", "", ""},
                      GdalOptionCase{"-nln renames the one layer chosen", false, "родники", "-nln springs", "", ""},
                      GdalOptionCase{"-lco reaches the layers: a geometry column's name, no spatial index", false, "",
                                     "-lco GEOMETRY_NAME=shape -lco SPATIAL_INDEX=NO", "", ""},
                      GdalOptionCase{"-dsco reaches the file", false, "", "-dsco ADD_GPKG_OGR_CONTENTS=NO", "", ""},
                      GdalOptionCase{"-oo opens a CSV's columns as points; its CRS given, as such files state none",
                                     true, "", "-oo X_POSSIBLE_NAMES=E -oo Y_POSSIBLE_NAMES=N -nln points",
                                     "-a_srs EPSG:28411", "--source-crs EPSG:28411"},
                      GdalOptionCase{"all at once on one layer", false, "тропы",
                                     "-where '\"вид\" IS NOT NULL' -select вид -nln t -lco GEOMETRY_NAME=g", "", ""}));

// The arguments after the source, the exit code expected, and a substring of the message.
struct MisusedOption {
    const char* why;
    const char* arguments;  // after the source
    int exitCode;
    const char* said;
};
void PrintTo(const MisusedOption& c, std::ostream* os) { *os << c.why; }

// An option GDAL would only warn of, or one that names nothing, refused
// with its cause before anything is written.
TEST_F(ConvertTest, MisusedOptionsAreRefusedNamingThem) {
    // Code 2 for options refused while the arguments are checked. Code 1 for what only reading the
    // source reveals: a missing field, a bad filter, a missing layer.
    const MisusedOption cases[] = {
        {"a layer creation option the driver does not list", "-lco NOSUCH=1", 2, "takes no layer creation option"},
        {"an open option the source's driver does not list", "-oo NOSUCH=1", 2, "takes no open option 'NOSUCH'"},
        {"a creation option with no value", "-dsco VERSION", 2, "give NAME=VALUE"},
        {"an open option for a target made anew", "-doo X=1", 2, "is made anew"},
        {"one new name for two layers", "-nln x", 2, "-nln names one layer, and 2"},
        {"a box upside down", "-spat 1 2 0 3", 2, "each min below its max"},
        {"a box of too few numbers", "-spat 1 2 3", 2, "not a number"},
        {"a field the layer lacks", "-select вид,нет", 1, "has no field 'нет' (-select)"},
        {"a filter the source cannot read", "-where 'нет нет'", 1, "-where"},
        {"a layer the source lacks", "родники нет", 1, "has no layer 'нет'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string out = Out("misused.gpkg");
        // 2>&1 brings the error into the captured text.
        const std::string command = std::string(MSK74_CONVERT) + " --zone 2 " + In(kSources[2]) + " " + c.arguments +
                                    " --output " + out + " 2>&1";
        const auto [text, code] = Output(command);
        EXPECT_EQ(code, c.exitCode) << text;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        // No case may leave misused.gpkg behind.
        EXPECT_FALSE(fs::exists(out));
    }
}

// --list reads everything a run would and writes nothing; a folder's
// layers come in name order, whatever order the file system keeps.
TEST_F(ConvertTest, ListSaysWhatWouldBeConverted) {
    // Three one-point shapefiles made in the order b, c, a, so the file system's order can differ
    // from name order.
    const fs::path folder = dir / "in" / "shapes";
    fs::create_directories(folder);
    for (const char* name : {"b", "c", "a"}) {
        const NewLayer layer{name, wkbPoint, {}, {{1, "POINT (11480000.5 6105000.25)", {}}}};
        gisfixture::Make((folder / (std::string(name) + ".shp")).string(), "ESRI Shapefile", kZone11, {layer});
    }
    const std::string out = Out("listed.gpkg");
    // --list over the folder and zone11's тропы layer: everything is read, and the plan goes to
    // stdout.
    const auto [text, code] = Output(std::string(MSK74_CONVERT) + " --zone 3 --list " + folder.string() + " " +
                                     In(kSources[2]) + " тропы --output " + out + " 2>/dev/null");
    EXPECT_EQ(code, 0);
    // A header line, then each source with its driver, then each layer with its CRS, meridian,
    // features, vertices and target. тропы gives 2 features and 6 vertices.
    EXPECT_EQ(text,
              "into MSK-74 zone 3: " + out + " (GPKG)\n" + folder.string() +
                  " (ESRI Shapefile)\n"
                  "  layer 'a': 'Pulkovo 1942 / Gauss-Kruger zone 11', meridian 63, 1 features, 1 vertices -> " +
                  out + ", layer 'a'\n" +
                  "  layer 'b': 'Pulkovo 1942 / Gauss-Kruger zone 11', meridian 63, 1 features, 1 vertices -> " + out +
                  ", layer 'b'\n" +
                  "  layer 'c': 'Pulkovo 1942 / Gauss-Kruger zone 11', meridian 63, 1 features, 1 vertices -> " + out +
                  ", layer 'c'\n" + In(kSources[2]) +
                  " (GPKG)\n"
                  "  layer 'тропы': 'Pulkovo 1942 / Gauss-Kruger zone 11', meridian 63, 2 features, 6 vertices -> " +
                  out + ", layer 'тропы'\n");
    // --list must not make the output.
    EXPECT_FALSE(fs::exists(out));
    ASSERT_EQ(RunProgram("--zone 3 --quiet " + folder.string() + " --output " + out), 0);
    // A real run writes the folder's layers in name order too.
    EXPECT_EQ(LayerNames(out), (std::vector<std::string>{"a", "b", "c"}));
}

// A drawing into a drawing: the format's own fields kept, the vertices
// converted; a layer's fields it cannot hold dropped and said.
TEST_F(ConvertTest, FixedFieldFormatsKeepTheirFieldsAndSayWhatTheyDrop) {
    const std::string drawing = Out("in/plan.dxf"), out = Out("plan.dxf");
    // ogr2ogr writes zone11's тропы layer as a drawing, keeping its zone-11 numbers.
    ASSERT_EQ(std::system(("ogr2ogr -f DXF " + drawing + " " + In(kSources[2]) + " тропы 2>/dev/null").c_str()), 0);
    convert::Options o = Options(kSources[2], out);
    o.sources = {drawing};
    // The drawing is read with the EPSG code of zone 11 given as its CRS.
    o.sourceCrs = "EPSG:28411";
    // The drawing's own fields fit a drawing, so nothing is dropped and no note is given.
    EXPECT_TRUE(convert::Convert(o).notes.empty());
    GDALDatasetUniquePtr in(GDALDataset::Open(drawing.c_str(), GDAL_OF_VECTOR)),
        done(GDALDataset::Open(out.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(in && done && done->GetLayerCount() == 1);
    const auto before = ReadLayer(*in->GetLayer(0), true), after = ReadLayer(*done->GetLayer(0), true);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t f = 0; f < before.size(); ++f) {
        const auto& from = before[f].points;
        const auto& to = after[f].points;
        ASSERT_EQ(to.size(), from.size());
        for (std::size_t i = 0; i < from.size(); ++i) {
            // Expected numbers use zone 11's false easting 11,500,000 and meridian 63°.
            const auto tool = gisfixture::Msk74Of(from[i], 11'500'000, 63, "2");
            // GDAL writes a drawing's numbers with 15 digits: 1e-8 m here.
            EXPECT_NEAR(to[i].x, tool.x, 1e-6) << "feature " << f << " vertex " << i;
            EXPECT_NEAR(to[i].y, tool.y, 1e-6) << "feature " << f << " vertex " << i;
        }
    }
    o.sources = {In(kSources[2])};
    o.sourceLayers = {{"тропы"}};  // a drawing holds one layer
    // The GeoPackage states its own CRS, so --source-crs is cleared.
    o.sourceCrs.clear();
    o.output = Out("from-gpkg.dxf");
    const auto notes = convert::Convert(o).notes;
    ASSERT_EQ(notes.size(), 1u);
    // The one note names both fields a drawing cannot hold and how to choose fields instead.
    EXPECT_NE(notes[0].find("dropped 'вид', 'длина' (-select chooses the fields)"), std::string::npos) << notes[0];
}
