// What writing each format takes to keep what it can, found by trying each
// as a user: the driver for a path, the options of a new layer, the type a
// strict format must be told.
#pragma once

#include <cpl_string.h>
#include <ogr_core.h>

#include <algorithm>
#include <cmath>
#include <string>

class GDALDriver;
class OGRFeatureDefn;

namespace gis {

std::string Lower(std::string text);

// name with what no file name may hold ('/', '\\', ':', '*', '?', '"', '<',
// '>', '|', control characters) as '_'.
std::string FileSafe(std::string name);

// The driver named format, else the first that writes vectors and lists
// path's extension; throws GisError saying what to give.
GDALDriver& DriverFor(const std::string& path, const std::string& format);

// Whether the driver writes several layers into one file (a GeoPackage),
// and the extension of its files ("shp", "geojson"), "" when it lists none.
bool HoldsManyLayers(GDALDriver& driver);
std::string ExtensionOf(GDALDriver& driver);

// A new layer's options: texts in UTF-8 where the format lets us say so (a
// shapefile's default code page would lose every letter outside Latin-1),
// CSV geometries as WKT with a .csvt (else geometries and types are
// dropped), FlatGeobuf without a spatial index (it reorders the features),
// and bounds where the format wants them (WantsBounds).
CPLStringList LayerCreationOptions(GDALDriver& driver, const std::string& bounds);

// MapInfo keeps integers over its bounds: the default bounds of a
// projection would round to centimetres, the data's own keep micrometres.
bool WantsBounds(GDALDriver& driver);

// The extent of what is written, as WantsBounds's format takes it.
struct Bounds {
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    void Add(double x, double y) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    // "minx,miny,maxx,maxy" a little wider; "" for no vertices.
    std::string Text() const;
};

// What to do with a layer of no geometry column, read by the driver named
// driver: a CSV's coordinate columns (a surveyor's X is GDAL's northing)
// made points by GDAL's open options, else the layers that have geometries.
// openOptions: the reader takes GDAL's -oo itself, so the advice says how.
std::string NoGeometryAdvice(const std::string& driver, OGRFeatureDefn& defn, bool openOptions = false);

// The layer's type, or a generic one (Z kept) where a strict format would
// refuse the features of another type (FlatGeobuf and PostGIS, a layer of
// single and multi forms).
OGRwkbGeometryType DeclaredType(GDALDriver& driver, OGRwkbGeometryType layerType, bool mixed);

}  // namespace gis
