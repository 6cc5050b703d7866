// GIS files in and out: inputs made by GDAL, outputs read back by GDAL, and
// every coordinate compared bit for bit with the host's form of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "geodesy/Domain.h"
#include "gis/Crs.h"
#include "gis/Domain.h"
#include "gis/Gdal.h"
#include "gis/GisExport.h"
#include "gis/GisImport.h"
#include "gis/Staging.h"
#include "testing/Fixture.h"
#include "testing/GisFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace hostmodel;
using gis::GisError;
using gisfixture::Point;
using testbits::Bits;

class GisFilesTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder under the system's temp folder. It holds a GeoPackage whose
    // CRS has false easting 20,500,000 and a shapefile whose CRS has false easting 500,000 (the
    // import test checks both values), both written through GDAL by gisfixture::Make. TearDown
    // removes the folder again.
    fs::path dir = fs::temp_directory_path() / ("gishost-gis-" + std::to_string(::getpid()));
    std::string gpkg = (dir / "sk42.gpkg").string();
    std::string shp = (dir / "lakes.shp").string();

    // Removing first clears anything an earlier run with the same process id left behind. Every
    // test then starts from exactly the two source files, and the refusal test relies on this when
    // it lists the folder.
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        gisfixture::Make(gpkg, "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
        gisfixture::Make(shp, "ESRI Shapefile", gisfixture::kCm60, gisfixture::ShapefileLayers());
    }
    void TearDown() override { fs::remove_all(dir); }

    // At joins a name onto the test folder. A name with a slash ("a/roads.gpkg", "no/a.gpkg")
    // gives a path in a subfolder, which the caller must create unless the missing folder is the
    // point.
    std::string At(const std::string& name) const { return (dir / name).string(); }
};

// VerticesOf flattens an object's vertices shape by shape, then part by part. A comparison against
// a flat list of a geometry's points then holds whatever the shape structure. An object without
// shapes gives an empty list, which matches a feature with no geometry.
std::vector<Vertex> VerticesOf(const MapObject& o) {
    std::vector<Vertex> out;
    for (const auto& shape : o.shapes)
        for (const auto& part : shape.parts) out.insert(out.end(), part.vertices.begin(), part.vertices.end());
    return out;
}

// LayerNamed searches only the first project's maps, by the host id "map/layer" (for example
// "sk42/дороги"). It throws rather than returning, so a missing layer fails the test instead of
// leaving a reference to nothing.
const Layer& LayerNamed(const Dataset& d, const std::string& id) {
    for (const auto& map : d.projects.at(0).maps)
        for (const auto& layer : map.layers)
            if (layer.id == id) return layer;
    throw std::runtime_error("no layer " + id);
}

// Every feature of the file against its object: X = northing − 6,000,000,
// Y = easting − false easting, Extra = Z, each bit for bit; and the shape
// structure (a polygon's rings are parts of one shape, a multi geometry's
// members are shapes).
TEST_F(GisFilesTest, ImportKeepsEveryVertexInTheHostsFormBitForBit) {
    // Two files in one import give one project with one map per file, named by the file's stem, in
    // the order the paths are given. The checks below rely on that order.
    const auto result = gis::ImportGisFiles({gpkg, shp}, {});
    const Dataset& d = result.data;
    ASSERT_EQ(d.projects.size(), 1u);
    ASSERT_EQ(d.projects[0].maps.size(), 2u);
    EXPECT_EQ(d.projects[0].maps[0].name, "sk42");
    EXPECT_EQ(d.projects[0].maps[1].name, "lakes");
    EXPECT_EQ(d.entries.size(), 2u);
    EXPECT_TRUE(d.entries[0].visible && d.entries[1].visible);
    // Each map records the false easting of its file's CRS. The bit comparison below subtracts
    // this same value.
    EXPECT_EQ(*d.projects[0].maps[0].source->falseEasting, 20500000.0);
    EXPECT_EQ(*d.projects[0].maps[1].source->falseEasting, 500000.0);

    std::size_t compared = 0;
    // Each source is opened again with GDAL itself, and its points are compared with what the
    // import stored. Each path is paired with the false easting of its own CRS.
    for (const auto& [path, falseEasting] : {std::pair{gpkg, 20500000.0}, std::pair{shp, 500000.0}}) {
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
        // The stem gives the map name, so a host layer id is "stem/layer name", for example
        // "sk42/дороги".
        const std::string map = fs::path(path).stem().string();
        for (OGRLayer* layer : ds->GetLayers()) {
            const Layer& host = LayerNamed(d, map + "/" + layer->GetName());
            // i walks the host's objects in step with GDAL's reading order. The check therefore
            // also proves that the import keeps the features in the order GDAL lists them.
            std::size_t i = 0;
            for (auto& f : *layer) {
                SCOPED_TRACE(host.id + " feature " + std::to_string(f->GetFID()));
                const MapObject& o = host.objects.at(i++);
                EXPECT_EQ(o.id, host.id + "." + std::to_string(f->GetFID()));
                std::vector<Point> points;
                // A feature without geometry yields no points here. The object must then have no
                // vertices, so the size check still compares like with like.
                if (f->GetGeometryRef()) gisfixture::Points(*f->GetGeometryRef(), points);
                const auto vertices = VerticesOf(o);
                ASSERT_EQ(vertices.size(), points.size());
                // compared counts over both files and all layers. The total checked at the end
                // then proves that every vertex was visited and no layer was passed over.
                for (std::size_t v = 0; v < points.size(); ++v, ++compared) {
                    // Bits compares the bit patterns of the doubles, so 0.0 against -0.0, or a
                    // last-bit rounding, fails where a numeric comparison might pass. For example,
                    // a northing of 6,100,000.25 must be stored as an X of exactly 100,000.25.
                    EXPECT_EQ(Bits(vertices[v].X), Bits(points[v].y - gis::kNorthingBase));
                    EXPECT_EQ(Bits(vertices[v].Y), Bits(points[v].x - falseEasting));
                    EXPECT_EQ(Bits(vertices[v].Extra), Bits(points[v].z));
                }
            }
            // After the loop i must equal the object count, so the host holds no object beyond
            // those GDAL lists.
            EXPECT_EQ(i, host.objects.size());
        }
    }
    // The fixture's total vertex count across both files. A layer or feature skipped by mistake
    // would lower it.
    EXPECT_EQ(compared, 42u);

    const Layer& roads = LayerNamed(d, "sk42/дороги");
    ASSERT_EQ(roads.objects.size(), 3u);
    EXPECT_EQ(roads.objects[1].shapes.size(), 2u);  // a multi line string: two shapes
    EXPECT_TRUE(roads.objects[2].shapes.empty());   // no geometry
    // The file's geometry type is kept, including its 25D flag, so that an export can write the
    // same type back.
    EXPECT_EQ(roads.objects[1].geometryType, std::uint32_t{wkbMultiLineString25D});
    // An object without geometry has no geometry type at all, rather than a type of none.
    EXPECT_FALSE(roads.objects[2].geometryType);
    const Layer& parcels = LayerNamed(d, "sk42/parcels");
    ASSERT_EQ(parcels.objects[0].shapes.size(), 2u);
    EXPECT_EQ(parcels.objects[0].shapes[0].parts.size(), 2u);              // exterior and hole
    EXPECT_EQ(parcels.objects[0].shapes[0].parts[0].vertices.size(), 4u);  // closing vertex kept

    // The default feeds: first two text fields, first two numeric ones.
    EXPECT_EQ(roads.objects[0].text1, "Ленина");
    EXPECT_EQ(roads.objects[0].text2, "");  // note is null
    EXPECT_EQ(roads.objects[1].text2, "ёж");
    EXPECT_EQ(roads.objects[0].number1, 2);
    EXPECT_EQ(roads.objects[0].number2, 120.5);
    EXPECT_EQ(roads.objects[1].number1, 0);  // null
    EXPECT_EQ(roads.objects[0].fid, 10);
    // 2^53 is 9,007,199,254,740,992, so this value is one past what a double holds exactly. Only a
    // 64-bit integer attribute keeps it.
    EXPECT_EQ(roads.objects[0].attributes[3], Attribute{std::int64_t{-9007199254740993}});
    EXPECT_EQ(roads.objects[1].attributes[3], Attribute{Null{}});  // a GeoPackage has no unset
    EXPECT_EQ(roads.objects[1].attributes[4], Attribute{Null{}});
    // A binary field comes in as bytes. The bytes 0x00 and 0xff show that nothing is treated as
    // text or cut at a zero.
    EXPECT_EQ(roads.objects[0].attributes[6], (Attribute{Bytes{0x00, 0xff, 0x7f}}));

    // The import reports what the user must type in the tool as notes, not as errors. The first
    // note names the axial meridian of the source.
    ASSERT_GE(result.notes.size(), 2u);
    EXPECT_NE(result.notes[0].find("axial meridian 60: type 60 in the tool"), std::string::npos) << result.notes[0];
}

// --text-fields and --number-fields choose by name; "" leaves one empty; a
// name no layer has, or a text field as a number, is refused.
TEST_F(GisFilesTest, FieldsThatFeedTheObjectsPropertiesCanBeChosen) {
    // Fields are chosen by name, in the order of the host's properties. With {"note", ""}, text1
    // comes from 'note' and text2 stays empty.
    gis::ImportOptions options;
    options.textFields = std::vector<std::string>{"note", ""};
    options.numberFields = std::vector<std::string>{"длина", "код"};
    const auto d = gis::ImportGisFiles({gpkg}, options).data;
    const auto& road = LayerNamed(d, "sk42/дороги").objects[0];
    // Road 0's note is null, so text1 is empty even though a field was chosen for it.
    EXPECT_EQ(road.text1, "");
    EXPECT_EQ(LayerNamed(d, "sk42/дороги").objects[1].text1, "ёж");
    EXPECT_EQ(road.number1, 120.5);
    // Number properties are doubles, so an integer field's value arrives as a double.
    EXPECT_EQ(road.number2, -9007199254740992.0);
    // The parcels layer has no field of that name, so Number1 stays 0 there. The name is refused
    // only when no layer at all has it.
    EXPECT_EQ(LayerNamed(d, "sk42/parcels").objects[0].number1, 0);  // no such field there

    // Both mistakes are set at once. The check below expects both messages in one GisError, so the
    // import gathers its refusals instead of stopping at the first.
    options.numberFields = std::vector<std::string>{"имя"};
    options.textFields = std::vector<std::string>{"нет такого"};
    try {
        gis::ImportGisFiles({gpkg}, options);
        FAIL() << "imported";
    } catch (const GisError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("layer 'дороги': field 'имя' is a String; Number1 needs a numeric field"),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("--text-fields: no layer has a field 'нет такого'"), std::string::npos) << what;
    }
}

// Exported with --crs source, the files GDAL reads back equal the originals:
// every coordinate bit, value, null, unset field, FID and type, and the CRS.
TEST_F(GisFilesTest, ExportToTheSourceCrsGivesBackTheOriginalFiles) {
    // ExportOptions holds the CRS, then the driver. "source" writes each layer in the CRS its file
    // stated, and an empty driver lets the extension choose.
    const Dataset d = gis::ImportGisFiles({gpkg, shp}, {}).data;
    const std::string out = At("out.gpkg");
    // The export returns the files it wrote: here one GeoPackage holding every layer.
    EXPECT_EQ(gis::ExportGisFiles(d, out, {"source", ""}), std::vector<std::string>{out});
    const auto original = gisfixture::Read(gpkg), lakes = gisfixture::Read(shp), back = gisfixture::Read(out);
    // Three layers from the GeoPackage come first, then 'lakes' from the shapefile, in the
    // dataset's map order.
    ASSERT_EQ(back.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(original[i].name);
        EXPECT_EQ(back[i].name, original[i].name);
        EXPECT_EQ(back[i].type, original[i].type);
        EXPECT_TRUE(back[i].srs.IsSame(&original[i].srs));
        // gisfixture::Read gives each feature as text with field names, types and values. Equality
        // therefore covers values, nulls, unset fields and FIDs together.
        EXPECT_EQ(back[i].features, original[i].features);
    }
    EXPECT_EQ(back[3].name, "lakes");
    EXPECT_TRUE(back[3].srs.IsSame(&lakes[0].srs));

    // A format of one layer a file: one shapefile per layer beside the path.
    Dataset noBinary = d;
    // The GeoPackage's map is dropped, which removes the binary field a shapefile cannot hold. A
    // second copy of the lakes map is added, so that two layers share one name.
    noBinary.projects[0].maps.erase(noBinary.projects[0].maps.begin());
    noBinary.projects[0].maps.push_back(gis::ImportGisFiles({shp}, {}).data.projects[0].maps[0]);
    const auto files = gis::ExportGisFiles(noBinary, At("copy.shp"), {"source", ""});
    // Each layer gets its own shapefile, named from the path's stem and the layer. The second
    // layer of the same name gets a further suffix rather than overwriting the first.
    ASSERT_EQ(files, (std::vector<std::string>{At("copy_lakes.shp"), At("copy_lakes_lakes.shp")}));
    for (const auto& file : files) {
        const auto copy = gisfixture::Read(file);
        EXPECT_EQ(copy[0].features, lakes[0].features);
        EXPECT_TRUE(copy[0].srs.IsSame(&lakes[0].srs));
    }
    // A shapefile has no binary fields: refused, not dropped.
    EXPECT_THROW(gis::ExportGisFiles(d, At("all.shp"), {"source", ""}), GisError);
    // A link is refused, not replaced by the file: it and what it leads to stay.
    fs::create_symlink("out.gpkg", At("link.gpkg"));
    EXPECT_THROW(gis::ExportGisFiles(d, At("link.gpkg"), {"source", ""}), GisError);
    EXPECT_TRUE(fs::is_symlink(At("link.gpkg")));
    // out.gpkg still has its four layers: the refused export did not write through the link
    // either.
    EXPECT_EQ(gisfixture::Read(out).size(), 4u);
}

// Each common format written and read again keeps the objects, their texts
// and their coordinates as closely as the format can.
TEST_F(GisFilesTest, CommonFormatsGiveTheDataBack) {
    // tolerance bounds the difference of X and Y in metres. z says whether the height must come
    // back exactly.
    struct Case {
        const char* file;
        double tolerance;  // metres
        bool z;
        const char* why;
    };
    const Case cases[] = {
        {"x.geojson", 0, true, "GeoJSON writes every digit"},
        {"x.sqlite", 0, true, "SQLite keeps doubles"},
        {"x.fgb", 0, true, "FlatGeobuf keeps doubles; without its index it keeps the order too"},
        {"x.gml", 0, true, "GML writes every digit"},
        {"x.tab", 1e-5, false,
         "MapInfo keeps integers over the bounds given: micrometres, no Z; it numbers "
         "records itself"},
        {"x.mif", 1e-6, false, "MIF is text with 15 digits, no Z"},
        {"x.csv", 1e-6, true, "CSV keeps the geometry only as WKT when asked, the types only with a .csvt"},
    };
    // Only the shapefile is imported, so every format receives a single layer with no binary
    // field.
    const Dataset original = gis::ImportGisFiles({shp}, {}).data;
    const auto& before = original.projects[0].maps[0].layers[0].objects;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each file's driver is chosen from its extension alone.
        const auto files = gis::ExportGisFiles(original, At(c.file), {"source", ""});
        gis::ImportOptions options;
        options.sourceCrs = "EPSG:2595";                        // MapInfo and CSV name it their own way
        options.textFields = std::vector<std::string>{"name"};  // GML's reader puts its gml_id first
        const Dataset back = gis::ImportGisFiles(files, options).data;
        const auto& after = back.projects[0].maps[0].layers[0].objects;
        // The count must match before objects are paired by position: no format may drop or add
        // features.
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t o = 0; o < before.size(); ++o) {
            EXPECT_EQ(after[o].text1, before[o].text1);
            const auto a = VerticesOf(before[o]), b = VerticesOf(after[o]);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t v = 0; v < a.size(); ++v) {
                EXPECT_NEAR(a[v].X, b[v].X, c.tolerance);
                EXPECT_NEAR(a[v].Y, b[v].Y, c.tolerance);
                if (c.z) {
                    EXPECT_EQ(a[v].Extra, b[v].Extra);
                }
            }
        }
    }
}

// The stored numbers as they stand (the tool has made them MSK-74), tagged
// with the zone's CRS; the host's northing becomes the file's second axis.
TEST_F(GisFilesTest, ExportInAnMsk74ZoneWritesTheNumbersAsTheyStand) {
    Dataset d = gis::ImportGisFiles({gpkg}, {}).data;
    // Layer 2 of the GeoPackage is 'wells'. Its first object's first vertex is replaced by a value
    // the test can trace: X is the northing, Y the easting, Extra the height.
    auto& well = d.projects[0].maps[0].layers[2].objects[0];
    well.shapes[0].parts[0].vertices[0] = {601234.5, 2312345.25, -7};  // northing, easting
    const std::string out = At("msk.gpkg");
    // An MSK-74 export writes the stored numbers without the northing base or any false easting
    // applied. It only tags them with the zone's CRS.
    gis::ExportGisFiles(d, out, {"msk74-2", ""});
    const auto back = gisfixture::Read(out);
    const OGRSpatialReference zone = gis::Msk74Zone(2);
    EXPECT_TRUE(back[2].srs.IsSame(&zone));
    EXPECT_STREQ(back[2].srs.GetName(), "MSK-74 zone 2");
    // The central meridian 61°02' is 61.0333… degrees. It is compared with a tolerance because
    // GDAL keeps the angle in its own form.
    EXPECT_NEAR(back[2].srs.GetNormProjParm(SRS_PP_CENTRAL_MERIDIAN), 61.0 + 2.0 / 60, 1e-12);
    EXPECT_EQ(back[2].srs.GetNormProjParm(SRS_PP_FALSE_EASTING), 2300000.0);
    EXPECT_EQ(back[2].srs.GetNormProjParm(SRS_PP_FALSE_NORTHING), -5509414.69);
    EXPECT_EQ(back[2].srs.GetNormProjParm(SRS_PP_SCALE_FACTOR), 1.0);
    // A tolerance of 0 requires exactly the Krassovsky semi-major axis of 6,378,245 m.
    EXPECT_NEAR(back[2].srs.GetSemiMajor(), 6378245, 0);

    GDALDatasetUniquePtr ds(GDALDataset::Open(out.c_str(), GDAL_OF_VECTOR));
    // Feature 7 is the object changed above. Its FID survives the export, so it is looked up by
    // that number.
    OGRFeatureUniquePtr f(ds->GetLayerByName("wells")->GetFeature(7));
    const OGRPoint& p = *f->GetGeometryRef()->toPoint();
    // The file's first axis is the easting, so the host's Y (2,312,345.25) becomes x and its X
    // (601,234.5) becomes y, both unchanged.
    EXPECT_EQ(p.getX(), 2312345.25);  // easting first in the file
    EXPECT_EQ(p.getY(), 601234.5);
    EXPECT_EQ(p.getZ(), -7);

    // Any other CRS is written as stated.
    gis::ExportGisFiles(d, At("other.gpkg"), {"EPSG:2595", ""});
    const OGRSpatialReference cm60 = gisfixture::Epsg(gisfixture::kCm60);
    EXPECT_TRUE(gisfixture::Read(At("other.gpkg"))[0].srs.IsSame(&cm60));
}

// The sample data set was never a GIS file: its layers go out with the
// objects' own texts and numbers, its shapes as lines.
TEST_F(GisFilesTest, LayersFromNoFileGoOutWithTheHostsOwnFields) {
    // The sample dataset's layers have no source file, so they have no file fields and no source
    // CRS.
    const Dataset d = SampleDataset();
    const std::string out = At("sample.geojson");
    // A GeoJSON export in MSK-74 zone 1 needs no source CRS. The fields come from the host's own
    // properties.
    const auto files = gis::ExportGisFiles(d, out, {"msk74-1", ""});
    ASSERT_FALSE(files.empty());
    const auto back = gisfixture::Read(files[0]);
    ASSERT_FALSE(back[0].features.empty());
    // Read gives each field as "name:Type=value", so these find the host's id as a string and
    // number2 as a real.
    EXPECT_NE(back[0].features[0].find("id:String="), std::string::npos) << back[0].features[0];
    EXPECT_NE(back[0].features[0].find("number2:Real="), std::string::npos);
    // "source" has no CRS to take for layers that never came from a file, so the export is
    // refused.
    EXPECT_THROW(gis::ExportGisFiles(d, At("x.gpkg"), {"source", ""}), GisError);  // no source CRS
}

// Each case must be refused with its message. After each one the folder must hold exactly the
// files SetUp made.
TEST_F(GisFilesTest, ExportRefusalsSayWhatToDoAndWriteNothing) {
    const Dataset d = gis::ImportGisFiles({gpkg}, {}).data;
    Dataset broken = d;
    // Object 0 of 'wells' has FID 7, which is why the expected message names 'sk42/wells.7'.
    broken.projects[0].maps[0].layers[2].objects[0].shapes[0].parts[0].vertices[0].X = NAN;
    Dataset misshapen = d;
    // The point object's shapes are cleared and one empty shape added, so its shapes no longer
    // make a point.
    misshapen.projects[0].maps[0].layers[2].objects[0].shapes.clear();
    misshapen.projects[0].maps[0].layers[2].objects[0].AddShape();
    Dataset raw = d;  // stored by an import that let them in
    // A text attribute is given bytes that are not valid UTF-8. The export must refuse them rather
    // than write them as if they were UTF-8; the message names the object and the field.
    raw.projects[0].maps[0].layers[0].objects[1].attributes[7] = std::string("\xC8\xE2\xE0\xED");
    struct Case {
        const char* why;
        // Case holds references. The datasets and the KeptFiles-free options they refer to are all
        // declared above the array, so they outlive it.
        const Dataset& data;
        std::string path;
        gis::ExportOptions options;
        const char* message;
    };
    // The cases run in order, but each one is independent: none writes anything the next would
    // see.
    const Case cases[] = {
        {"no --crs", d, At("a.gpkg"), {"", ""}, "say what the stored coordinates are with --crs: msk74-1"},
        {"a CRS nobody knows", d, At("a.gpkg"), {"EPSG:999999", ""}, "'EPSG:999999' is no CRS GDAL knows"},
        {"an extension no driver writes", d, At("a.xyz"), {"msk74-1", ""}, "give one with --format"},
        {"a driver that does not exist", d, At("a.gpkg"), {"msk74-1", "NoSuch"}, "--format NoSuch: GDAL has no"},
        {"a NaN never reaches a file", broken, At("a.gpkg"), {"msk74-1", ""}, "'sk42/wells.7': a vertex is not a"},
        {"shapes that are no point", misshapen, At("a.gpkg"), {"msk74-1", ""}, "its shapes do not make a 3D Point"},
        {"a folder that is not there", d, At("no/a.gpkg"), {"msk74-1", ""}, "cannot write beside"},
        {"bytes that are not UTF-8 would be taken for it",
         raw,
         At("a.gpkg"),
         {"msk74-1", ""},
         "object 'sk42/дороги.20': field 'note' holds bytes that are not UTF-8"},
    };
    // ADD_FAILURE rather than FAIL, so the folder check after the try still runs for a case that
    // wrongly succeeded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            gis::ExportGisFiles(c.data, c.path, c.options);
            ADD_FAILURE() << "written";
        } catch (const GisError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        std::vector<std::string> names;
        // directory_iterator gives no fixed order, hence the sort before comparing with the sorted
        // list of SetUp's files.
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"lakes.cpg", "lakes.dbf", "lakes.prj", "lakes.shp", "lakes.shx",
                                                   "sk42.gpkg"}));
    }
}

// Bad files: each refusal names the file and the layer; nothing comes in.
TEST_F(GisFilesTest, BadInputIsRefusedWithFileAndLayer) {
    using gisfixture::NewLayer;
    // make writes a fixture file with the given driver, EPSG code (0 for none) and layers, and
    // returns its path.
    auto make = [&](const std::string& name, const char* driver, int epsg, std::vector<NewLayer> layers) {
        gisfixture::Make(At(name), driver, epsg, layers);
        return At(name);
    };
    // one builds a single layer 'l' of unknown geometry type with no fields and one feature of the
    // given WKT. OGRNullFID lets the driver number the feature, which is why GeoPackage messages
    // say "feature 1" and shapefile messages say "feature 0".
    auto one = [](const char* wkt) { return std::vector<NewLayer>{{"l", wkbUnknown, {}, {{OGRNullFID, wkt, {}}}}}; };
    // text writes raw bytes in binary mode, for files that are not valid GIS files of their kind.
    auto text = [&](const std::string& name, const std::string& content) {
        std::ofstream(At(name), std::ios::binary) << content;
        return At(name);
    };
    // The valid GeoPackage's bytes are read whole, so that a third of them can be written as a
    // truncated file below.
    std::string bytes;
    {
        std::ifstream in(gpkg, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // WKT has no NaN: the vertex is set in code.
    auto withNaN = [&] {
        // The feature starts without geometry (one(nullptr)). Its geometry is then set through
        // GDAL in update mode.
        const std::string path = make("nan.gpkg", "GPKG", gisfixture::kZone20, one(nullptr));
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        OGRLayer* layer = ds->GetLayer(0);
        // A GeoPackage numbers features from 1, so its only feature is FID 1.
        OGRFeatureUniquePtr f(layer->GetFeature(1));
        OGRLineString line;
        line.addPoint(20500000, 6000000);
        line.addPoint(NAN, NAN);
        f->SetGeometry(&line);
        EXPECT_EQ(layer->SetFeature(f.get()), OGRERR_NONE);
        return path;
    };
    // Two files both named roads.gpkg, in different folders, give the same map name "roads". Their
    // layers' ids then collide on import.
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    gisfixture::Make(At("a/roads.gpkg"), "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
    gisfixture::Make(At("b/roads.gpkg"), "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
    // EPSG code 0 gives a shapefile without a .prj, so the layer has no CRS.
    const std::string noPrj =
        make("noprj.shp", "ESRI Shapefile", 0, {{"noprj", wkbPoint, {}, {{OGRNullFID, "POINT (1 2)", {}}}}});
    // A shapefile of shapes points whose .dbf is that of rows points.
    auto mismatched = [&](const std::string& name, int shapes, int rows) {
        // Two shapefiles are made: 'name' with shapes points and 'name-rows' with rows points.
        // Each layer is named after its own file.
        for (const auto& [file, count] : {std::pair{name, shapes}, std::pair{name + "-rows", rows}}) {
            NewLayer layer{"", wkbPoint, {{"name", OFTString}}, {}};
            for (int i = 0; i < count; ++i) layer.features.push_back({OGRNullFID, "POINT (20500000 6000000)", {"x"}});
            // NewLayer holds the name as a pointer. layerName keeps the text alive until make has
            // written the file in this iteration.
            const std::string layerName = file;
            layer.name = layerName.c_str();
            make(file + ".shp", "ESRI Shapefile", gisfixture::kZone20, {layer});
        }
        // The shapefile's .dbf is overwritten with the other one's, so its .shp and .dbf disagree
        // in count while each file is valid on its own.
        fs::copy_file(dir / (name + "-rows.dbf"), dir / (name + ".dbf"), fs::copy_options::overwrite_existing);
        return At(name + ".shp");
    };
    const std::string raw =
        make("raw.gpkg", "GPKG", gisfixture::kZone20,
             {{"l",
               wkbPoint,
               {{"name", OFTString}},
               {{1, "POINT (20500000 6000000)", {"ok"}}, {2, "POINT (20500000 6000000)", {"ok"}}}}});
    // SQL writes bytes straight into the text column of feature 2, past GDAL's text handling, so
    // the file holds text that is not UTF-8.
    gisfixture::Execute(raw, {"UPDATE l SET name = CAST(X'C8E2E0ED' AS TEXT) WHERE fid = 2"});

    struct Case {
        const char* why;
        std::vector<std::string> paths;
        std::vector<std::string> messages;
    };
    // Each case lists the paths to import and the fragments that the one error message must
    // contain.
    const Case cases[] = {
        {"a missing file", {At("missing.gpkg")}, {"missing.gpkg: no such file"}},
        {"not a GIS file", {text("junk.gpkg", "no GIS here\n")}, {"junk.gpkg: not a vector file GDAL can read"}},
        {"a truncated GeoPackage", {text("cut.gpkg", bytes.substr(0, bytes.size() / 3))}, {"cut.gpkg: "}},
        {"a file with no layers", {make("empty.gpkg", "GPKG", 0, {})}, {"empty.gpkg: holds no layers"}},
        {"a CRS on another ellipsoid",
         {make("utm.gpkg", "GPKG", 32641, one("POINT (500000 6000000)"))},
         {"utm.gpkg: layer 'l': its CRS is 'WGS 84 / UTM zone 41N'", "SK-42 Gauss–Krüger is needed"}},
        {"a geographic CRS",
         {make("geo.gpkg", "GPKG", 4284, one("POINT (60 55)"))},
         {"geo.gpkg: layer 'l': its CRS is 'Pulkovo 1942' (geographic, in degrees)"}},
        {"no CRS at all", {noPrj}, {"noprj.shp: layer 'noprj': has no CRS; give the file's with --source-crs"}},
        {"1e308 coordinates",
         {make("big.gpkg", "GPKG", gisfixture::kZone20, one("LINESTRING (20500000 6000000, 1e308 6000000)"))},
         {"big.gpkg: layer 'l': feature 1: vertex 1 at easting 1e+308, northing 6000000"}},
        {"NaN coordinates", {withNaN()}, {"nan.gpkg: layer 'l': feature 1: vertex 1 at easting nan"}},
        {"two files of one name",
         {At("a/roads.gpkg"), At("b/roads.gpkg")},
         {"b/roads.gpkg: layer 'дороги': its ID 'roads/дороги' is taken"}},
        {"a curve",
         {make("curve.gpkg", "GPKG", gisfixture::kZone20,
               one("CIRCULARSTRING (20500000 6000000, 20500001 6000001, 20500002 6000000)"))},
         {"curve.gpkg: layer 'l': feature 1: a Circular String, which the host cannot hold"}},
        {"M values",
         {make("m.gpkg", "GPKG", gisfixture::kZone20, one("LINESTRING M (20500000 6000000 1, 20500001 6000001 2)"))},
         {"m.gpkg: layer 'l': feature 1: a Measured Line String with M values"}},
        {"an empty geometry with a type",
         {make("e.gpkg", "GPKG", gisfixture::kZone20, one("POLYGON EMPTY"))},
         {"e.gpkg: layer 'l': feature 1: an empty Polygon"}},
        {"a nested collection",
         {make("gc.gpkg", "GPKG", gisfixture::kZone20,
               one("GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (POINT (20500000 6000000)))"))},
         {"gc.gpkg: layer 'l': feature 1: a Geometry Collection, which the host cannot hold"}},
        {"a .dbf of fewer records than its .shp",
         {mismatched("short", 3, 2)},
         {"short.shp: layer 'short': its .shp holds 3 shapes but its .dbf 2 records"}},
        {"a .dbf of more records than its .shp",
         {mismatched("long", 2, 3)},
         {"long.shp: layer 'long': its .shp holds 2 shapes but its .dbf 3 records"}},
        {"texts in a code page GDAL was not told of",
         {raw},
         {"raw.gpkg: layer 'l': feature 2: field 'name' holds bytes that are not UTF-8"}},
        {"a list field",
         {text(
             "list.geojson",
             R"({"type": "FeatureCollection", "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::2536"}}, "features": [{"type": "Feature", "properties": {"tags": ["a", "b"]}, "geometry": null}]})")},
         {"list.geojson: layer 'list': field 'tags' is a StringList"}},
        // Numbers their CRS contradicts: refused with the vertex, the distance and the likely slip.
        {"numbers without the zone number their CRS's false easting has",
         {make("nozone.gpkg", "GPKG", gisfixture::kZone20, one("LINESTRING (20512345 6100000, 512345 6100000)"))},
         {"nozone.gpkg: layer 'l': feature 1: vertex 1 at easting 512345, northing 6100000 lies 19987.7 km west of the "
          "axial meridian 60°",
          "likely the numbers lack the zone number 20 that the CRS's false easting 20,500,000 has"}},
        {"numbers with a zone number their CRS lacks",
         {make("withzone.gpkg", "GPKG", gisfixture::kCm60, one("POINT (20512345 6100000)"))},
         {"withzone.gpkg: layer 'l': feature 1: vertex 0 at easting 20512345",
          "likely the numbers carry the zone number 20 (easting 20,512,345) that the CRS's false easting 500,000 "
          "lacks"}},
        {"a .prj of zone 11 over numbers of zone 20",
         {make("zone11.shp", "ESRI Shapefile", 28411,
               {{"zone11", wkbPoint, {}, {{OGRNullFID, "POINT (20512345 6100000)", {}}}}})},
         {"zone11.shp: layer 'zone11': feature 0: vertex 0",
          "likely the numbers are of zone 20 but the CRS is of zone 11 (false easting 11,500,000)"}},
        {"99,999,999 for both, under the magnitude limit",
         {make("nines.gpkg", "GPKG", gisfixture::kZone20, one("POINT (99999999 99999999)"))},
         {"nines.gpkg: layer 'l': feature 1: vertex 0 at easting 99999999, northing 99999999 lies beyond latitude 84°",
          "likely the northing 99,999,999 is no SK-42 northing"}},
        {"an easting far from the meridian",
         {make("far.gpkg", "GPKG", gisfixture::kZone20, one("POINT (20990000 6100000)"))},
         {"far.gpkg: layer 'l': feature 1: vertex 0 at easting 20990000, northing 6100000 lies 490.0 km (7.",
          "likely a wrong CRS or axial meridian"}},
        {"easting and northing swapped",
         {make("swapped.gpkg", "GPKG", gisfixture::kZone20, one("POINT (6100000 20512345)"))},
         {"swapped.gpkg: layer 'l': feature 1: vertex 0", "likely the easting and the northing are swapped"}},
        {"another datum on Krassovsky's ellipsoid (SK-95)",
         {make("sk95.gpkg", "GPKG", 20011, one("POINT (11512345 6100000)"))},
         {"sk95.gpkg: layer 'l': its CRS 'Pulkovo 1995 / Gauss-Kruger zone 11' is on the datum 'Pulkovo_1995', not "
          "SK-42's (Pulkovo 1942)",
          "transform the data to SK-42 (Pulkovo 1942) first, e.g. with ogr2ogr -t_srs EPSG:28411"}},
        // Nothing to convert, or a source GDAL could not read: never "0 vertices".
        {"a surveyor's list of coordinates",
         {text("survey.csv", "N;X;Y\n1;6100000.12;20512345.5\n2;6100100;20512400\n")},
         {"survey.csv: layer 'survey' has no geometry column, so there is nothing to convert",
          "X_POSSIBLE_NAMES=Y Y_POSSIBLE_NAMES=X, as a surveyor's X is the northing"}},
        {"a file of attribute tables only",
         {make("attributes.gpkg", "GPKG", 0,
               {{"a", wkbNone, {{"n", OFTInteger}}, {{1, nullptr, {"1"}}}},
                {"b", wkbNone, {{"n", OFTInteger}}, {{1, nullptr, {"2"}}}}})},
         {"attributes.gpkg: none of its layers has a geometry column", "it holds attributes only"}},
        {"a VRT whose source is gone",
         {text("gone.vrt",
               "<OGRVRTDataSource><OGRVRTLayer name=\"pts\"><SrcDataSource>" + At("gone.csv") +
                   "</SrcDataSource><LayerSRS>EPSG:2536</LayerSRS><GeometryField encoding=\"PointFromColumns\" "
                   "x=\"Y\" y=\"X\"/></OGRVRTLayer></OGRVRTDataSource>")},
         {"gone.vrt: layer 'pts': GDAL reported an error reading it: Failed to open datasource"}},
    };
    // Every case runs on its own, with default options.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            gis::ImportGisFiles(c.paths, {});
            ADD_FAILURE() << "imported";
        } catch (const GisError& e) {
            // rfind from position 0 tests that the message starts with "nothing imported:", so
            // every refusal says that nothing came in.
            EXPECT_EQ(std::string(e.what()).rfind("nothing imported:", 0), 0u) << e.what();
            for (const auto& m : c.messages) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
        }
    }
}

// What the host cannot hold may be left out on request, each feature named;
// a bad coordinate never is.
TEST_F(GisFilesTest, UnsupportedGeometriesCanBeLeftOutAndAreReported) {
    // Three features, with the middle one a circular string, which the host cannot hold.
    gisfixture::Make(At("mixed.gpkg"), "GPKG", gisfixture::kZone20,
                     {{"l",
                       wkbUnknown,
                       {},
                       {{1, "POINT (20500000 6000000)", {}},
                        {2, "CIRCULARSTRING (20500000 6000000, 20500001 6000001, 20500002 6000000)", {}},
                        {3, "POINT (20500003 6000003)", {}}}}});
    gis::ImportOptions options;
    // With skipUnsupported the import leaves such features out and notes each one, instead of
    // refusing the file.
    options.skipUnsupported = true;
    const auto result = gis::ImportGisFiles({At("mixed.gpkg")}, options);
    const auto& objects = result.data.projects[0].maps[0].layers[0].objects;
    ASSERT_EQ(objects.size(), 2u);
    // The object after the skipped one keeps FID 3 in its id, so ids are not renumbered around the
    // gap.
    EXPECT_EQ(objects[1].id, "mixed/l.3");
    bool reported = false;
    for (const auto& note : result.notes)
        reported |= note.find("feature 2 left out: a Circular String") != std::string::npos;
    EXPECT_TRUE(reported);
}

// A layer that never ends (a view over a recursive query in a file of
// 100 kB) stops at the limit, named; before, it grew the host until it died.
TEST_F(GisFilesTest, AnEndlessLayerStopsAtTheLimit) {
    const std::string path = At("endless.gpkg");
    gisfixture::MakeEndlessView(path);
    gis::ImportOptions options;
    // maxMb bounds what the imported files may take in the host, in MB. The refusal names the
    // layer and feature reached and the option to raise.
    options.maxMb = 4;
    try {
        gis::ImportGisFiles({path}, options);
        ADD_FAILURE() << "imported";
    } catch (const GisError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("endless.gpkg: layer 'endless': feature "), std::string::npos) << what;
        EXPECT_NE(what.find("the files take more than 4 MB in the host; give a larger --max-import-mb"),
                  std::string::npos)
            << what;
    }
}

// A row marked deleted in a .dbf is passed over by GDAL, rightly: its
// headers agree, so the file is not damaged.
TEST_F(GisFilesTest, AShapefilesDeletedRowIsNoDamage) {
    using gisfixture::NewLayer;
    // Three points named a, b and c, so the second record can be marked deleted.
    NewLayer layer{"three", wkbPoint, {{"name", OFTString}}, {}};
    for (const char* name : {"a", "b", "c"}) layer.features.push_back({OGRNullFID, "POINT (20500000 6000000)", {name}});
    gisfixture::Make(At("three.shp"), "ESRI Shapefile", gisfixture::kZone20, {layer});
    std::fstream dbf(At("three.dbf"), std::ios::in | std::ios::out | std::ios::binary);
    unsigned char sizes[4];
    // In a .dbf header, bytes 8–9 hold the header's length and bytes 10–11 a record's length, both
    // little-endian.
    dbf.seekg(8);
    dbf.read(reinterpret_cast<char*>(sizes), 4);  // the header's length, a record's
    // The header's length plus one record's length is the offset of the second record's first
    // byte, its deletion flag. For example, a header of 65 bytes and records of 81 give offset
    // 146.
    dbf.seekp((sizes[0] | sizes[1] << 8) + (sizes[2] | sizes[3] << 8));
    // '*' in a record's first byte marks the record as deleted.
    dbf.put('*');  // the second record
    dbf.close();
    const auto objects = gis::ImportGisFiles({At("three.shp")}, {}).data.projects[0].maps[0].layers[0].objects;
    // GDAL passes over the deleted record, so two objects come in and the second holds 'c'. The
    // import does not treat the count gap as the .shp/.dbf mismatch it refuses elsewhere.
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1].text1, "c");
}

// Each entry of a folder as lstat sees it: a file's bytes, a link's
// target, a folder or a pipe by kind (never opened).
std::map<std::string, std::string> Entries(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // symlink_status does not follow links, so a link to /dev/null is recorded as a link and
        // its target is never opened.
        const auto status = entry.symlink_status();
        // operator[] creates the map entry; the branches below fill in its value.
        std::string& what = entries[entry.path().filename().string()];
        if (fs::is_symlink(status)) {
            what = "-> " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(entry.path(), std::ios::binary);
            what.assign(std::istreambuf_iterator<char>(in), {});
        } else {
            // A pipe is never opened: reading a pipe that has no writer would block.
            what = fs::is_directory(status) ? "<folder>" : "<other>";
        }
    }
    return entries;
}

// The database by any name, its side files, and what is not a regular file
// are refused before anything is written; a folder is taken where the
// format writes one.
TEST_F(GisFilesTest, AnExportNeverReplacesTheDatabaseOrWhatIsNoFile) {
    // d comes from the GeoPackage and lakes from the shapefile, so there are targets for both a
    // one-file format and a format that writes files beside the named one.
    const Dataset d = gis::ImportGisFiles({gpkg}, {}).data, lakes = gis::ImportGisFiles({shp}, {}).data;
    // maps.db is plain text. KeptFiles checks file identity, so it need not be a database.
    std::ofstream(At("maps.db")) << "the database\n";
    // A symbolic link and a hard link both reach maps.db. A hard link has the same device and
    // inode, so only the identity check catches it.
    fs::create_symlink("maps.db", dir / "link.gpkg");
    fs::create_hard_link(dir / "maps.db", dir / "hard.gpkg");
    // A link to a device, a pipe and a folder, each under a name with a GeoPackage extension.
    fs::create_symlink("/dev/null", dir / "null.gpkg");
    ASSERT_EQ(::mkfifo(At("pipe.gpkg").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.gpkg");
    // maps keeps maps.db together with its side files. lakesDbf keeps lakes.dbf, which a shapefile
    // export to lakes.shp would write beside the named file.
    const gis::KeptFiles maps(At("maps.db")), lakesDbf(At("lakes.dbf"));
    struct Case {
        const char* why;
        const Dataset& data;
        std::string path, format;
        const gis::KeptFiles& keep;
        const char* message;
    };
    const Case cases[] = {
        {"the database itself", d, At("maps.db"), "GPKG", maps, "maps.db is the database '"},
        {"a link to it", d, At("link.gpkg"), "", maps, "link.gpkg is the database '"},
        {"another name of it", d, At("hard.gpkg"), "", maps, "hard.gpkg is the database '"},
        {"its journal: SQLite would take it for a hot one", d, At("maps.db-journal"), "GPKG", maps,
         "maps.db-journal is the side file '"},
        {"its write-ahead log", d, At("maps.db-wal"), "GPKG", maps, "maps.db-wal is the side file '"},
        {"a file the format writes beside the one named", lakes, At("lakes.shp"), "", lakesDbf,
         "lakes.dbf is the database '"},
        {"a device, through a link", d, At("null.gpkg"), "", maps, "null.gpkg is a device, which an export does not"},
        {"a pipe", d, At("pipe.gpkg"), "", maps, "pipe.gpkg is a pipe, which an export does not replace"},
        {"a folder where the format writes a file", d, At("folder.gpkg"), "", maps, "folder.gpkg is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A snapshot is taken before each case. It covers links, pipes and folders too, so any
        // change to any entry shows.
        const auto before = Entries(dir);
        try {
            // The fourth argument gives the export the files it must not write over.
            gis::ExportGisFiles(c.data, c.path, {"msk74-1", c.format}, c.keep);
            ADD_FAILURE() << "written";
        } catch (const GisError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Nothing changed, not even a work folder left behind: every refusal comes before anything
        // is written.
        EXPECT_EQ(Entries(dir), before);
    }

    // A folder is accepted where the driver writes into one. The shapefile driver puts the layer's
    // files inside it, and the export returns the folder's path.
    fs::create_directories(dir / "shapes");
    const auto files = gis::ExportGisFiles(lakes, At("shapes"), {"msk74-1", "ESRI Shapefile"}, maps);
    EXPECT_EQ(files, std::vector<std::string>{At("shapes")});
    EXPECT_EQ(gisfixture::Read(At("shapes/lakes.shp"))[0].features.size(), 2u);
}

// Work folders of exports killed on the way are cleared by the next export
// to that place; a live export's (locked), and folders not named as ours,
// stay.
TEST_F(GisFilesTest, AKilledExportsWorkFolderIsClearedAndALiveOnesKept) {
    const Dataset d = gis::ImportGisFiles({gpkg}, {}).data;
    // folder makes a subfolder holding a 1 MiB file, shaped like a work folder's contents.
    auto folder = [&](const std::string& name) {
        fs::create_directories(dir / name);
        std::ofstream(dir / name / "part.gpkg") << std::string(1 << 20, 'x');
        return dir / name;
    };
    // The name follows Staging's pattern: "." plus the target's name, the work mark
    // ".gishost-export-", then six characters.
    const fs::path stale = folder(".out.gpkg.gishost-export-Ab12Cd");
    // This one belongs to another target in the same folder. It must go as well, since its writer
    // holds no lock.
    const fs::path staleOfAnother = folder(".other.shp.gishost-export-zz99ZZ");
    const fs::path live = folder(".out.gpkg.gishost-export-Live01");
    // Without the work mark in its name, this folder is not taken for a work folder.
    const fs::path notOurs = folder(".out.gpkg.Ab12Cd");
    const fs::path elsewhere = folder("elsewhere");
    // A link named like a work folder. It must stay a link, and the folder it leads to must keep
    // its file.
    fs::create_directory_symlink("elsewhere", dir / ".x.gishost-export-Link01");
    // Opening the folder and taking an exclusive, non-blocking flock is what a running writer
    // holds. The next writer sees the lock and keeps the folder.
    const int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // as a concurrent export holds it
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    gis::ExportGisFiles(d, At("out.gpkg"), {"msk74-1", ""});
    ::close(fd);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleOfAnother));
    for (const auto& kept : {live, notOurs, elsewhere}) EXPECT_TRUE(fs::exists(kept / "part.gpkg")) << kept;
    EXPECT_TRUE(fs::is_symlink(dir / ".x.gishost-export-Link01"));
    // The clearing did not stop the export itself: out.gpkg has its three layers.
    EXPECT_EQ(gisfixture::Read(At("out.gpkg")).size(), 3u);
}

// A shapefile's set replaced by a process killed at any moment of the
// moving: under the name the old set or the new, whole, never the new .shp
// beside the old .shx and .dbf (a set without its .shp is no shapefile).
TEST_F(GisFilesTest, ASetReplacedByAKilledWriterIsNeverMixed) {
    // A full shapefile set including a .qix index. Every file must come from the same generation
    // as the .shp.
    const std::vector<std::string> set = {"shp", "shx", "dbf", "prj", "cpg", "qix"};
    auto text = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    int killedMidway = 0;
    // The delay runs from 1 to 397 µs in steps of 3, so the kill lands at many different moments
    // of the moving.
    for (int delay = 1; delay < 400; delay += 3) {
        // The old set is written again before each run, since the run before may have replaced it.
        for (const auto& e : set) std::ofstream(At("out." + e)) << "old";
        // The child does the move and is killed by its alarm. The parent then inspects what the
        // kill left under the name.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const gis::KeptFiles keep;
            // The work mark ".set-test-" lets the parent find and remove the folder a killed child
            // leaves.
            gis::Staging staging(At("out.shp"), keep, ".set-test-");
            for (const auto& e : set) std::ofstream(staging.Folder() / ("out." + e)) << "new";
            gis::Placing how;
            // beforeMoving is called before each file is moved. The armed flag starts the one-shot
            // alarm only at the first call, and SIGALRM's default action ends the child.
            how.beforeMoving = [delay, armed = false]() mutable {
                if (!std::exchange(armed, true)) ::ualarm(delay, 0);  // SIGALRM ends it
            };
            // A move that finishes before the alarm ends with _exit. This skips the exit handlers
            // and test machinery copied from the parent.
            staging.MoveIntoPlace(how);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Files are counted by content, "old" or "new". One key means a single generation.
        std::map<std::string, int> generations;
        for (const auto& e : set)
            if (fs::exists(At("out." + e))) ++generations[text(At("out." + e))];
        // When the .shp is there, all six files must be there with one content.
        if (fs::exists(At("out.shp"))) {
            EXPECT_EQ(generations.size(), 1u) << "a mix after " << delay << " µs";
            EXPECT_EQ(generations.begin()->second, static_cast<int>(set.size())) << "a part after " << delay << " µs";
        } else {
            ++killedMidway;
        }
        // The killed child's work folder is removed here, so runs do not pile up folders.
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().find(".set-test-") != std::string::npos) fs::remove_all(entry);
    }
    // The count is printed for information only; the test passes whatever it is.
    std::printf("%d runs killed between the old set's going and the new one's coming\n", killedMidway);
}

// A stop or a failure before any file of a set is moved, the old set (and
// an old file of no set) comes back whole and the new one is gone, with
// --overwrite or without; the old set is gone only once all is in place.
TEST_F(GisFilesTest, AStopWhileMovingPutsTheOldFilesBack) {
    // The old set includes an index (.qix) that the new set lacks, and a file of no set
    // (other.geojson).
    const std::vector<std::string> names = {"out.shp", "out.shx", "out.dbf", "out.prj", "out.qix", "other.geojson"};
    // contents also lists folders, with empty text. A work folder left behind would therefore show
    // up as an extra key.
    auto contents = [&] {
        std::map<std::string, std::string> there;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::ifstream in(entry.path());
            there[entry.path().filename().string()] = std::string{std::istreambuf_iterator<char>(in), {}};
        }
        return there;
    };
    // With replace the old files exist and must come back. Without it the folder starts empty and
    // must stay empty.
    for (const bool replace : {true, false}) {
        // The stop comes before the first to the fifth move; the new files number five.
        for (int stopAt = 1; stopAt <= 5; ++stopAt) {
            SCOPED_TRACE(std::string(replace ? "replacing" : "new") + ", stopped before move " +
                         std::to_string(stopAt));
            fs::remove_all(dir);
            fs::create_directories(dir);
            if (replace)
                for (const auto& name : names) std::ofstream(At(name)) << "old";
            const auto before = contents();
            const gis::KeptFiles keep;
            {
                gis::Staging staging(At("out.shp"), keep, ".stop-test-");
                for (const char* name : {"out.shp", "out.shx", "out.dbf", "out.prj", "other.geojson"})
                    std::ofstream(staging.Folder() / name) << "new";
                gis::Placing how;
                how.replace = replace;
                // The throw happens at call number stopAt, that is, before that many files have
                // been moved.
                how.beforeMoving = [stopAt, calls = 0]() mutable {
                    if (++calls == stopAt) throw GisError("stopped");
                };
                EXPECT_THROW(staging.MoveIntoPlace(how), GisError);
            }
            // The old files, the .qix included, are back with their content, and nothing new
            // remains.
            EXPECT_EQ(contents(), before);
        }
    }
    // A full move with the default Placing replaces the set whole.
    for (const auto& name : names) std::ofstream(At(name)) << "old";
    gis::KeptFiles keep;
    gis::Staging staging(At("out.shp"), keep, ".stop-test-");
    std::ofstream(staging.Folder() / "out.shp") << "new";
    staging.MoveIntoPlace();
    // The new set has no .qix, so the old one must go: a set is replaced as a whole, not file by
    // file.
    EXPECT_FALSE(fs::exists(At("out.qix"))) << "a stale index of the old set kept";
}

// --source-crs stands for the file's own: a shapefile without one comes in.
TEST_F(GisFilesTest, ASourceCrsGivenStandsForTheFiles) {
    // EPSG code 0 writes no .prj, so only the given CRS can place the point.
    gisfixture::Make(At("noprj.shp"), "ESRI Shapefile", 0,
                     {{"noprj", wkbPoint, {}, {{OGRNullFID, "POINT (20500001.5 6100000.25)", {}}}}});
    gis::ImportOptions options;
    // EPSG:2536 has false easting 20,500,000. So 20,500,001.5 gives Y 1.5, and 6,100,000.25 gives
    // X 100,000.25.
    options.sourceCrs = "EPSG:2536";
    const Dataset d = gis::ImportGisFiles({At("noprj.shp")}, options).data;
    const Vertex v = d.projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices[0];
    EXPECT_EQ(v.X, 100000.25);
    EXPECT_EQ(v.Y, 1.5);
    // A text GDAL cannot read as a CRS is refused.
    options.sourceCrs = "no such CRS";
    EXPECT_THROW(gis::ImportGisFiles({At("noprj.shp")}, options), GisError);
}

// --source-crs stands for a CRS a file does not state, never for one it
// does: a different one is refused naming both; one the conversion reads
// alike (its name and wording aside) is no conflict.
TEST_F(GisFilesTest, ASourceCrsGivenMustAgreeWithTheOneAFileStates) {
    // A WGS 84 point, so that a given SK-42 CRS contradicts what the file states.
    gisfixture::Make(At("wgs.gpkg"), "GPKG", 4326, {{"wgs", wkbPoint, {}, {{1, "POINT (60.5 55.1)", {}}}}});
    struct Case {
        const char* why;
        std::string path, crs;
        const char* refusal;  // nullptr: imported
    };
    const Case cases[] = {
        {"WGS 84 numbers are no SK-42 ones because they are told so", At("wgs.gpkg"), "EPSG:2536",
         "wgs.gpkg: layer 'wgs': it states its CRS 'WGS 84', not the --source-crs 'EPSG:2536' ('Pulkovo 1942 / "
         "3-degree Gauss-Kruger zone 20') given"},
        {"another SK-42 zone", gpkg, "EPSG:2595", "it states its CRS 'Pulkovo 1942 / 3-degree Gauss-Kruger zone 20'"},
        {"the same CRS", gpkg, "EPSG:2536", nullptr},
        {"the same meridian and false easting, worded as a PROJ string", shp,
         "+proj=tmerc +lat_0=0 +lon_0=60 +k=1 +x_0=500000 +y_0=0 +ellps=krass +units=m", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        gis::ImportOptions options;
        options.sourceCrs = c.crs;
        try {
            const auto d = gis::ImportGisFiles({c.path}, options).data;
            // A case expected to be refused fails here when it was imported instead.
            EXPECT_EQ(c.refusal, nullptr) << "imported";
            EXPECT_FALSE(d.projects[0].maps[0].layers[0].objects.empty());
        } catch (const GisError& e) {
            // An unexpected refusal stops the case, showing the message.
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

// A CRS that names no datum (a bare PROJ string) is taken as SK-42 and the
// import says so, naming the layer; an attribute table beside geometries
// comes in as such, so that an export gives the file back whole.
TEST_F(GisFilesTest, WhatTheImportTakesForGrantedIsSaid) {
    gisfixture::Make(At("noprj.shp"), "ESRI Shapefile", 0,
                     {{"noprj", wkbPoint, {}, {{OGRNullFID, "POINT (512345.5 6100000.25)", {}}}}});
    gis::ImportOptions options;
    // A PROJ string with x_0=500000 and no datum: 512,345.5 gives Y 12,345.5.
    options.sourceCrs = "+proj=tmerc +lat_0=0 +lon_0=60 +k=1 +x_0=500000 +y_0=0 +ellps=krass +units=m";
    const auto bare = gis::ImportGisFiles({At("noprj.shp")}, options);
    const Vertex v = bare.data.projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices[0];
    EXPECT_EQ(v.X, 100000.25);
    EXPECT_EQ(v.Y, 12345.5);
    std::string notes;
    for (const auto& note : bare.notes) notes += note + "\n";
    EXPECT_NE(notes.find("noprj.shp: layer 'noprj': its CRS 'unknown' names no datum ('Unknown based on "
                         "Krassovsky, 1942 ellipsoid'), only the Krassovsky ellipsoid: taken as SK-42 (Pulkovo 1942)"),
              std::string::npos)
        << notes;
    // The GeoPackage's CRS names its datum, so its import makes no such note.
    for (const auto& note : gis::ImportGisFiles({gpkg}, {}).notes)
        EXPECT_EQ(note.find("names no datum"), std::string::npos) << note;

    // A geometry layer and an attribute table (wkbNone) side by side in one file.
    gisfixture::Make(At("both.gpkg"), "GPKG", gisfixture::kZone20,
                     {{"wells", wkbPoint, {}, {{1, "POINT (20500000 6100000)", {}}}},
                      {"owners", wkbNone, {{"name", OFTString}}, {{1, nullptr, {"Иванов"}}}}});
    const auto both = gis::ImportGisFiles({At("both.gpkg")}, {});
    const Layer& owners = LayerNamed(both.data, "both/owners");
    ASSERT_EQ(owners.objects.size(), 1u);
    // The table's rows come in as objects without shapes, so an export can write the table back.
    EXPECT_TRUE(owners.objects[0].shapes.empty());
    notes.clear();
    for (const auto& note : both.notes) notes += note + "\n";
    EXPECT_NE(notes.find("layer 'owners': 1 objects of attributes only (no geometry column)"), std::string::npos)
        << notes;
}

// The quick test of the domain never passes a vertex the exact check
// refuses, at either end, and passes the vertices of typical data (here
// within 200 km of the meridian at 45°–65°), so that they cost nothing more.
TEST(GisDomain, TheGatePassesOnlyWhatTheExactCheckPasses) {
    struct Case {
        const char* why;
        long double meridian;
        const char* zone;  // nullptr: the source's end only
        bool typical;      // the exact check's whole band there is open to the quick one
    };
    const Case cases[] = {
        {"the source's end", 60, nullptr, true},
        {"zone 2 a degree east", 60, "2", true},
        {"zone 1 five degrees west of the source's meridian", 63, "1", false},
        {"zone 3 near the edge of reach", 69, "3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // With a zone, the exact check also asks whether the reprojection into that zone succeeds.
        // Without one, only the source's domain counts.
        const geodesy::ZoneRow* zone = c.zone ? geodesy::ZoneParameters(c.zone) : nullptr;
        const gis::DomainGate gate(c.meridian, zone);
        std::size_t passed = 0, inside = 0, wrong = 0, realMissed = 0;
        // The grid covers northings from −200 km to 9,600 km in 37 km steps, and Y up to 530 km
        // either side in 3.1 km steps.
        for (double x = -200'000; x < 9'600'000; x += 37'000)
            for (double Y = -530'000; Y <= 530'000; Y += 3'100) {
                // The grid is in file northings, so the northing base is subtracted to get the
                // host's X.
                const double X = x - gis::kNorthingBase;
                bool exact = geodesy::InSourceDomain(X, Y, c.meridian);
                if (exact && zone) try {
                        geodesy::ReprojectInDomain(X, Y, c.meridian, c.zone);
                    } catch (const geodesy::DomainError&) {
                        exact = false;
                    }
                const bool quick = gate.SurelyInside(X, Y);
                // Each bool adds as 0 or 1. wrong counts vertices the quick gate passes but the
                // exact check refuses.
                passed += quick, inside += exact, wrong += quick && !exact;
                // This counts vertices in the typical band (northings 5,000–7,200 km, |Y| ≤ 200
                // km) that the exact check passes but the gate does not.
                realMissed += exact && !quick && x >= 5'000'000 && x <= 7'200'000 && std::fabs(Y) <= 200'000;
            }
        // The gate may never pass a vertex the exact check refuses.
        EXPECT_EQ(wrong, 0u);
        if (c.typical) {
            EXPECT_EQ(realMissed, 0u);
        }
        // The gate must pass more than 80% of what the exact check passes. Integer arithmetic:
        // inside 1,234 gives 987.
        EXPECT_GT(passed, inside * 8 / 10) << passed << " of " << inside;
    }
}

// Each MSK-74 zone's CRS from the geodesy's zone table, as a GIS file
// states it; the names --crs takes are those rows and no others.
TEST(GisCrs, Msk74ZonesComeFromTheZoneTable) {
    struct Case {
        const char* why;
        int zone;
        const char* name;
        double meridian, falseEasting;
    };
    const Case cases[] = {
        {"58°02'", 1, "msk74-1", 58.0 + 2.0 / 60, 1300000},
        {"61°02'", 2, "msk74-2", 61.0 + 2.0 / 60, 2300000},
        {"64°02'", 3, "msk74-3", 64.0 + 2.0 / 60, 3300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Msk74Zone builds the CRS from the zone table's row.
        const OGRSpatialReference srs = gis::Msk74Zone(c.zone);
        EXPECT_EQ(srs.GetName(), "MSK-74 zone " + std::to_string(c.zone));
        EXPECT_NEAR(srs.GetNormProjParm(SRS_PP_CENTRAL_MERIDIAN), c.meridian, 1e-12);  // GDAL's angle, not the double
        EXPECT_EQ(srs.GetNormProjParm(SRS_PP_FALSE_EASTING), c.falseEasting);
        EXPECT_EQ(srs.GetNormProjParm(SRS_PP_FALSE_NORTHING), -5509414.69);
        // Msk74ZoneNamed maps the name --crs takes to the zone, giving null for any other name.
        ASSERT_NE(gis::Msk74ZoneNamed(c.name), nullptr);
        EXPECT_TRUE(gis::Msk74Zone(*gis::Msk74ZoneNamed(c.name)).IsSame(&srs));
    }
    // Names are matched exactly: no zone 0 or 4, no leading zero, no trailing space, no upper
    // case, no empty number.
    for (const char* name : {"msk74-0", "msk74-4", "msk74-02", "msk74-2 ", "MSK74-2", "msk74-"})
        EXPECT_EQ(gis::Msk74ZoneNamed(name), nullptr) << name;
    // The list of names for messages, built from the same rows.
    EXPECT_EQ(gis::Msk74ZoneNames(), "msk74-1, msk74-2 or msk74-3");
    // Zones outside 1 to 3 throw a GisError with exactly this message.
    for (int zone : {0, 4}) {
        try {
            gis::Msk74Zone(zone);
            ADD_FAILURE() << zone;
        } catch (const GisError& e) {
            EXPECT_EQ(std::string(e.what()), "MSK-74 has zones 1, 2 and 3, not " + std::to_string(zone));
        }
    }
}

TEST(GisCrs, MeridiansAndFalseEastingsOfSk42ZonesAreRead) {
    struct Case {
        const char* why;
        const char* crs;
        double meridian, falseEasting;
    };
    const Case cases[] = {
        {"3° zone with its number in the false easting", "EPSG:2536", 60, 20500000},
        {"3° zone without", "EPSG:2595", 60, 500000},
        {"6° zone 11", "EPSG:28411", 63, 11500000},
        {"a PROJ string", "+proj=tmerc +lat_0=0 +lon_0=63 +k=1 +x_0=500000 +y_0=0 +ellps=krass +units=m", 63, 500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // CrsFromText reads the text. CheckSourceCrs accepts only an SK-42 Gauss–Krüger CRS and
        // returns its meridian and false easting.
        const auto crs = gis::CheckSourceCrs(gis::CrsFromText(c.crs));
        EXPECT_EQ(crs.centralMeridian, c.meridian);
        EXPECT_EQ(crs.falseEasting, c.falseEasting);
    }
    struct Refused {
        const char* why;
        const char* crs;
        const char* found;
    };
    // Each refusal names the parameter that does not fit a Gauss–Krüger CRS: scale, origin
    // latitude, false northing, units or projection.
    const Refused refused[] = {
        {"scale 0.9996", "+proj=tmerc +lat_0=0 +lon_0=63 +k=0.9996 +x_0=500000 +ellps=krass +units=m", "scale 0.9996"},
        {"a latitude of origin", "+proj=tmerc +lat_0=10 +lon_0=63 +k=1 +x_0=500000 +ellps=krass +units=m",
         "latitude of origin 10"},
        {"a false northing", "+proj=tmerc +lat_0=0 +lon_0=63 +k=1 +x_0=0 +y_0=-5509414.69 +ellps=krass +units=m",
         "false northing -5509414.69 m"},
        {"feet", "+proj=tmerc +lat_0=0 +lon_0=63 +k=1 +x_0=500000 +ellps=krass +units=ft", "units of 0.3048 m"},
        {"another projection", "+proj=lcc +lat_1=50 +lat_2=60 +lon_0=60 +ellps=krass", "projection Lambert"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        try {
            gis::CheckSourceCrs(gis::CrsFromText(c.crs));
            ADD_FAILURE() << "accepted";
        } catch (const GisError& e) {
            EXPECT_NE(std::string(e.what()).find(c.found), std::string::npos) << e.what();
        }
    }
}

// The host's JSON form is told from GeoJSON by its top level.
TEST_F(GisFilesTest, TheHostsJsonIsToldFromGeoJson) {
    // A file with the host's top-level keys, a GeoJSON file, and a host file cut short.
    std::ofstream(At("host.json")) << R"({"entries": [], "projects": []})";
    std::ofstream(At("features.json"))
        << R"({"type": "FeatureCollection", "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::2536"}}, "features": []})";
    std::ofstream(At("broken.json")) << R"({"entries": [)";
    EXPECT_TRUE(gis::IsHostJson(At("host.json")));
    // A cut-short file is still taken as the host's. Its own reader then reports what is wrong,
    // instead of GDAL refusing it as GeoJSON.
    EXPECT_TRUE(gis::IsHostJson(At("broken.json")));  // its reader says what is wrong
    EXPECT_FALSE(gis::IsHostJson(At("features.json")));
    // A GeoPackage is not JSON, so it is not the host's form.
    EXPECT_FALSE(gis::IsHostJson(gpkg));
}

}  // namespace
