// The benches' data: a GeoPackage layer "lines" in SK-42 zone 20 of LINES
// lines of VERTICES vertices each, or one "points" of POINTS points, with Z,
// bits below the millimetre; within 100 km of the meridian, a thousand
// across and then on to the north.
#pragma once

#include <ogrsf_frmts.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testing/GisFixture.h"

namespace qgisbench {

inline void MakeLines(const std::string& path, int lines, int vertices) {
    std::vector<std::string> wkts;
    gisfixture::NewLayer layer{"lines", wkbLineString25D, {{"name", OFTString}, {"width", OFTReal}}, {}};
    wkts.reserve(lines);
    for (int l = 0; l < lines; ++l) {
        std::string wkt = "LINESTRING Z (";
        for (int v = 0; v < vertices; ++v) {
            char point[96];
            std::snprintf(point, sizeof point, "%s%.9f %.9f %.3f", v ? ", " : "",
                          20450000.0 + (l % 1000) * 97.125 + v * 0.5, 6050000.0 + v * 3.0625 + l * 0.25,
                          200.0 + v * 0.125);
            wkt += point;
        }
        wkts.push_back(wkt + ")");
    }
    for (int l = 0; l < lines; ++l) layer.features.push_back({l + 1, wkts[l].c_str(), {"line", "4.5"}});
    gisfixture::Make(path, "GPKG", gisfixture::kZone20, {layer});
}

// Written by GDAL in one transaction: a million points take seconds, not
// the minutes of a feature at a time.
inline void MakePoints(const std::string& path, int points) {
    gisfixture::Make(path, "GPKG", gisfixture::kZone20,
                     {{"points", wkbPoint25D, {{"name", OFTString}, {"width", OFTReal}}, {}}});
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    gisfixture::Check(bool(ds), "open " + path);
    OGRLayer* layer = ds->GetLayerByName("points");
    gisfixture::Check(ds->StartTransaction() == OGRERR_NONE, "a transaction in " + path);
    for (int p = 0; p < points; ++p) {
        OGRFeature feature(layer->GetLayerDefn());
        feature.SetFID(p + 1);
        feature.SetField(0, "point");
        feature.SetField(1, 4.5);
        feature.SetGeometry(std::make_unique<OGRPoint>(20450000.0 + (p % 1000) * 97.125 + p * 1e-6,
                                                       6050000.0 + (p / 1000) * 3.0625 + p * 1e-7, 200.0 + p * 0.125)
                                .get());
        gisfixture::Check(layer->CreateFeature(&feature) == OGRERR_NONE, "point " + std::to_string(p + 1));
    }
    gisfixture::Check(ds->CommitTransaction() == OGRERR_NONE, "commit " + path);
}

}  // namespace qgisbench
