// A user's SK-42 files through the whole chain: gishost imports them, the
// tool's "all objects" runs over the bus, gishost exports MSK-74 zone 2; every
// exported point must lie where PROJ puts the original (within 5 cm, the
// series being a few millimetres off a rigorous transverse Mercator), and be
// the tool's own conversion bit for bit.
#include <gtest/gtest.h>
#include <proj.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "testing/BusHarness.h"
#include "testing/EndToEndChecks.h"
#include "testing/FakeWindow.h"
#include "testing/GisFixture.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

namespace fs = std::filesystem;

// MSK-74 zone 2 as its definition reads, written here apart from the host's.
constexpr char kMsk74Zone2[] =
    "+proj=tmerc +lat_0=0 +lon_0=61.033333333333333 +k=1 +x_0=2300000 +y_0=-5509414.69 +ellps=krass +units=m "
    "+no_defs +type=crs";

// Easting, northing from a source CRS into MSK-74 zone 2 by PROJ.
class Proj {
public:
    explicit Proj(const std::string& source) {
        PJ* raw = proj_create_crs_to_crs(ctx_, source.c_str(), kMsk74Zone2, nullptr);
        if (!raw) throw std::runtime_error("PROJ: " + source);
        pj_ = proj_normalize_for_visualization(ctx_, raw);  // easting first on both sides
        proj_destroy(raw);
    }
    ~Proj() {
        proj_destroy(pj_);
        proj_context_destroy(ctx_);
    }
    PJ_XY operator()(double easting, double northing) const {
        return proj_trans(pj_, PJ_FWD, proj_coord(easting, northing, 0, 0)).xy;
    }

private:
    PJ_CONTEXT* ctx_ = proj_context_create();
    PJ* pj_ = nullptr;
};

TEST(GisFilesOverTheBus, ImportConvertAllExportLandsWherePROJPutsIt) {
    const fs::path dir = fs::temp_directory_path() / ("msk74-gis-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string gpkg = (dir / "sk42.gpkg").string(), shp = (dir / "lakes.shp").string();
    const std::string db = (dir / "gis.db").string(), out = (dir / "msk74.gpkg").string();
    gisfixture::Make(gpkg, "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
    gisfixture::Make(shp, "ESRI Shapefile", gisfixture::kCm60, gisfixture::ShapefileLayers());
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--import", gpkg, shp}), 0);
    FakeWindow window;
    window.meridian = "60";
    window.zone = endtoend::kZone;
    {
        harness::Gishost host(db);
        transfer::Button4Click(window, [] { return tavrel::AttachToHost(); });
        transfer::ReleaseHostReferences();
    }
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    ASSERT_EQ(harness::Gishost::Run({"--db", db, "--export", out, "--crs", "msk74-2"}), 0);

    GDALDatasetUniquePtr converted(GDALDataset::Open(out.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(converted);
    double worst = 0;
    std::size_t points = 0;
    for (const auto& [path, crs, falseEasting] :
         {std::tuple{gpkg, "EPSG:2536", 20500000.0}, std::tuple{shp, "EPSG:2595", 500000.0}}) {
        const Proj proj(crs);
        GDALDatasetUniquePtr original(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
        for (OGRLayer* layer : original->GetLayers()) {
            OGRLayer* result = converted->GetLayerByName(layer->GetName());
            ASSERT_TRUE(result) << layer->GetName();
            result->ResetReading();
            for (auto& before : *layer) {
                OGRFeatureUniquePtr after(result->GetNextFeature());
                ASSERT_TRUE(after);
                std::vector<gisfixture::Point> from, to;
                if (before->GetGeometryRef()) gisfixture::Points(*before->GetGeometryRef(), from);
                if (after->GetGeometryRef()) gisfixture::Points(*after->GetGeometryRef(), to);
                ASSERT_EQ(from.size(), to.size());
                for (std::size_t i = 0; i < from.size(); ++i, ++points) {
                    const PJ_XY expected = proj(from[i].x, from[i].y);
                    worst = std::max(worst, std::hypot(to[i].x - expected.x, to[i].y - expected.y));
                    const geodesy::PlanePoint tool = geodesy::ReprojectPoint(
                        from[i].y - 6000000.0, from[i].x - falseEasting, 60.0L, endtoend::kZone);
                    EXPECT_TRUE(endtoend::SameBits(to[i].x, tool.y) && endtoend::SameBits(to[i].y, tool.x))
                        << layer->GetName() << " point " << i;
                    EXPECT_EQ(to[i].z, from[i].z);
                }
            }
        }
    }
    EXPECT_EQ(points, 42u);
    EXPECT_LT(worst, 0.05);
    std::printf("%zu points, at most %.4f m from PROJ's\n", points, worst);
    fs::remove_all(dir);
}

}  // namespace
