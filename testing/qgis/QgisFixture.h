// A QGIS project made of GIS files written by GDAL, for the tests of the
// QGIS host: SK-42 GeoPackage layers in a 3° zone (a group of three) and a
// 6° zone (hidden), a shapefile, a raster, a layer in WGS 84.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <QTemporaryDir>

#include <qgslayertree.h>
#include <qgsproject.h>
#include <qgsrasterlayer.h>
#include <qgsvectorlayer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/GisFixture.h"

namespace qgisfixture {

// SK-42 6° zone 11: central meridian 63°, false easting 11,500,000 m.
inline constexpr int kZone11 = 28411;
inline constexpr int kWgs84 = 4326;

inline const std::vector<gisfixture::NewLayer>& Zone11Layers() {
    static const std::vector<gisfixture::NewLayer> layers = {
        {"trails",
         wkbMultiLineString,
         {{"name", OFTString}, {"kind", OFTString}, {"length", OFTReal}},
         {{3,
           "MULTILINESTRING ((11401000.0625 6105000.5, 11401500.25 6105100.125), "
           "(11402000 6106000, 11402100.5 6106050.75, 11402200.875 6106090.0625))",
           {"Таганай", "пеший", "12.25"}},
          {4, "LINESTRING (11398000.5 6099000.25, 11398700.75 6099400.5)", {"Кордон", nullptr, "0.7"}}}},
    };
    return layers;
}

inline const std::vector<gisfixture::NewLayer>& Wgs84Layers() {
    static const std::vector<gisfixture::NewLayer> layers = {
        {"gauges", wkbPoint, {{"name", OFTString}}, {{1, "POINT (60.5 55.25)", {"Миасс"}}}},
    };
    return layers;
}

// A 4×4 GeoTIFF in zone 20.
inline void MakeRaster(const std::string& path) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 4, 4, 1, GDT_Byte, nullptr));
    gisfixture::Check(bool(ds), "create " + path);
    double transform[6] = {20510000, 100, 0, 6100000, 0, -100};
    ds->SetGeoTransform(transform);
    OGRSpatialReference srs = gisfixture::Epsg(gisfixture::kZone20);
    ds->SetSpatialRef(&srs);
}

struct Files {
    std::string city, lakes, zone11, wgs84, raster;
};

// The files, in dir.
inline Files MakeFiles(const QString& dir) {
    Files f{(dir + "/city.gpkg").toStdString(), (dir + "/lakes.shp").toStdString(),
            (dir + "/zone11.gpkg").toStdString(), (dir + "/wgs84.gpkg").toStdString(),
            (dir + "/relief.tif").toStdString()};
    gisfixture::Make(f.city, "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
    gisfixture::Make(f.lakes, "ESRI Shapefile", gisfixture::kCm60, gisfixture::ShapefileLayers());
    gisfixture::Make(f.zone11, "GPKG", kZone11, Zone11Layers());
    gisfixture::Make(f.wgs84, "GPKG", kWgs84, Wgs84Layers());
    MakeRaster(f.raster);
    return f;
}

// Every vertex of a feature as GDAL reads it from the file.
inline std::vector<gisfixture::Point> FilePoints(const std::string& path, const std::string& layer, GIntBig fid) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    gisfixture::Check(bool(ds), "open " + path);
    OGRLayer* source = ds->GetLayerByName(layer.c_str());
    gisfixture::Check(source, "layer " + layer);
    std::unique_ptr<OGRFeature> feature(source->GetFeature(fid));
    std::vector<gisfixture::Point> points;
    if (feature && feature->GetGeometryRef()) gisfixture::Points(*feature->GetGeometryRef(), points);
    return points;
}

inline QgsVectorLayer* OgrLayer(const std::string& path, const char* layer) {
    const QString uri = QString::fromStdString(path) + "|layername=" + QString::fromUtf8(layer);
    auto* result = new QgsVectorLayer(uri, QString::fromUtf8(layer), QStringLiteral("ogr"));
    if (!result->isValid()) throw std::runtime_error("QGIS cannot open " + uri.toStdString());
    return result;
}

// The project's layer tree, top to bottom: the group "Город" (дороги,
// parcels, wells of city.gpkg), lakes, the raster, trails (hidden), gauges.
struct Project {
    QTemporaryDir dir;
    Files files;
    QgsProject project;
    std::map<std::string, QgsVectorLayer*> layers;  // by name

    // The files in a temporary folder of its own, or in folder.
    Project() : Project(QString()) {}
    explicit Project(const QString& folder) : files(MakeFiles(folder.isEmpty() ? dir.path() : folder)) {
        QgsLayerTreeGroup* root = project.layerTreeRoot();
        QgsLayerTreeGroup* city = root->addGroup(QStringLiteral("Город"));
        for (const char* name : {"дороги", "parcels", "wells"}) AddTo(city, OgrLayer(files.city, name));
        Add(new QgsVectorLayer(QString::fromStdString(files.lakes), "lakes", "ogr"));
        auto* raster = new QgsRasterLayer(QString::fromStdString(files.raster), QStringLiteral("relief"));
        project.addMapLayer(raster, false);
        root->addLayer(raster);
        Add(OgrLayer(files.zone11, "trails"));
        root->findLayer(layers.at("trails"))->setItemVisibilityChecked(false);
        Add(OgrLayer(files.wgs84, "gauges"));
    }

    QgsVectorLayer& Layer(const std::string& name) { return *layers.at(name); }
    std::string Id(const std::string& name) { return Layer(name).id().toStdString(); }

private:
    // At the bottom: QGIS's own way puts a new layer on top.
    void Add(QgsVectorLayer* layer) { AddTo(project.layerTreeRoot(), layer); }
    void AddTo(QgsLayerTreeGroup* group, QgsVectorLayer* layer) {
        project.addMapLayer(layer, false);
        group->addLayer(layer);
        layers[layer->name().toStdString()] = layer;
    }
};

}  // namespace qgisfixture
