// The tests' SK-42 layers in PostGIS tables of a private cluster: GDAL loads
// them from the fixture's files as a user would (ogr2ogr's own options), and
// QGIS opens each table with its "postgres" provider.
#pragma once

#include <gdal_utils.h>

#include <qgsdatasourceuri.h>
#include <qgslayertree.h>
#include <qgsproject.h>
#include <qgsvectorlayer.h>

#include <map>
#include <string>
#include <vector>

#include "testing/qgis/QgisFixture.h"
#include "testing/PostgresCluster.h"

namespace postgisfixture {

struct Table {
    const char* name;  // the table's, the layer's and the source layer's
    std::string qgisfixture::Files::*file;
    const char* key;  // the primary key GDAL makes of the FID
    double falseEasting;
    bool bigint = false;  // the key a bigint (bigserial), as GDAL's FID64 makes it
    int epsg = 0;         // the CRS the table is loaded in, when not its file's
};

// Single and multi forms mixed in a layer go into a multi column; дороги
// keyed by a column of another name than GDAL's default, with gaps; trails
// by a bigint, which QGIS does not use as its fid. Every table is of the
// axial meridian 60 (trails re-projected into the 3° zone 20), as a run over
// all of them takes one meridian.
inline const std::vector<Table>& Tables() {
    static const std::vector<Table> tables = {
        {"дороги", &qgisfixture::Files::city, "gid", 20'500'000},
        {"parcels", &qgisfixture::Files::city, "fid", 20'500'000},
        {"wells", &qgisfixture::Files::city, "fid", 20'500'000},
        {"lakes", &qgisfixture::Files::lakes, "fid", 500'000},
        {"trails", &qgisfixture::Files::zone11, "fid", 20'500'000, true, gisfixture::kZone20},
    };
    return tables;
}

// Copies the layer from its file into the cluster's table of the same name,
// FIDs kept as the primary key.
inline void Load(const std::string& gdal, const std::string& file, const Table& t) {
    GDALAllRegister();
    GDALDatasetH source = GDALOpenEx(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    gisfixture::Check(source, "open " + file);
    GDALDatasetH target = GDALOpenEx(gdal.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr);
    if (!target) GDALClose(source);
    gisfixture::Check(target, "open " + gdal);
    const std::string fid = std::string("FID=") + t.key;
    CPLStringList words;
    for (const char* word : {"-nlt", "PROMOTE_TO_MULTI", "-preserve_fid", "-lco", fid.c_str(), "-lco",
                             "GEOMETRY_NAME=geom", "-nln", t.name})
        words.AddString(word);
    if (t.bigint) words.AddString("-lco").AddString("FID64=TRUE");
    if (t.epsg) words.AddString("-t_srs").AddString(("EPSG:" + std::to_string(t.epsg)).c_str());
    words.AddString(t.name);
    GDALVectorTranslateOptions* options = GDALVectorTranslateOptionsNew(words.List(), nullptr);
    int failed = 0;
    GDALDatasetH out = GDALVectorTranslate(nullptr, target, 1, &source, options, &failed);
    GDALVectorTranslateOptionsFree(options);
    GDALClose(source);
    GDALClose(target);
    gisfixture::Check(out && !failed, std::string("load ") + t.name + " into PostGIS");
}

// The table as QGIS's "postgres" provider opens it.
inline QgsVectorLayer* Layer(const std::string& conninfo, const Table& t) {
    QgsDataSourceUri uri(QString::fromStdString(conninfo));
    uri.setDataSource(QStringLiteral("public"), QString::fromUtf8(t.name), QStringLiteral("geom"), QString(),
                      QString::fromUtf8(t.key));
    auto* layer = new QgsVectorLayer(uri.uri(false), QString::fromUtf8(t.name), QStringLiteral("postgres"));
    if (!layer->isValid()) throw std::runtime_error("QGIS cannot open the PostGIS table " + std::string(t.name));
    return layer;
}

// A project of the tables, one a map each, top to bottom in Tables()'s
// order; the files they were loaded from are in dir.
struct Project {
    QTemporaryDir dir;
    qgisfixture::Files files;
    QgsProject project;
    std::map<std::string, QgsVectorLayer*> layers;  // by name

    // conninfo: libpq's, of the database the tables go into.
    Project(const std::string& conninfo, const QString& folder)
        : files(qgisfixture::MakeFiles(folder.isEmpty() ? dir.path() : folder)) {
        for (const Table& t : Tables()) Load("PG:" + conninfo, files.*t.file, t);
        for (const Table& t : Tables()) {
            QgsVectorLayer* layer = postgisfixture::Layer(conninfo, t);
            project.addMapLayer(layer, false);
            project.layerTreeRoot()->addLayer(layer);
            layers[t.name] = layer;
        }
    }
    explicit Project(const pgtest::PostgresCluster& cluster) : Project(cluster.Conninfo(), QString()) {}

    QgsVectorLayer& Layer(const std::string& name) { return *layers.at(name); }
};

}  // namespace postgisfixture
