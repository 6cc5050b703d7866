// The benches' data: a GeoPackage layer "lines" in SK-42 zone 20 of LINES
// lines of VERTICES vertices each, with Z, bits below the millimetre.
#pragma once

#include <cstdio>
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
            std::snprintf(point, sizeof point, "%s%.9f %.9f %.3f", v ? ", " : "", 20450000.0 + l * 97.125 + v * 0.5,
                          6050000.0 + v * 3.0625 + l * 0.25, 200.0 + v * 0.125);
            wkt += point;
        }
        wkts.push_back(wkt + ")");
    }
    for (int l = 0; l < lines; ++l) layer.features.push_back({l + 1, wkts[l].c_str(), {"line", "4.5"}});
    gisfixture::Make(path, "GPKG", gisfixture::kZone20, {layer});
}

}  // namespace qgisbench
