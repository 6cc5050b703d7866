// GIS files made and read by GDAL itself, for the tests of the host's
// import and export: an SK-42 GeoPackage and shapefile with Z, holes, multi
// geometries, nulls and non-ASCII values, and a plain reading of any file.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "testing/Bits.h"

namespace gisfixture {

// SK-42 3° zone 20: central meridian 60°, false easting 20,500,000 m (the
// zone number in front).
inline constexpr int kZone20 = 2536;
// SK-42 3° zone with central meridian 60° and false easting 500,000 m.
inline constexpr int kCm60 = 2595;
// The same with central meridian 63°.
inline constexpr int kCm63 = 2596;

inline OGRSpatialReference Epsg(int code) {
    OGRSpatialReference srs;
    srs.importFromEPSG(code);
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

struct NewField {
    const char* name;
    OGRFieldType type;
    OGRFieldSubType subtype = OFSTNone;
};

// A value as SetField takes it from text (a binary one in hex); "\x01"
// leaves the field unset (a GeoPackage reads that back as null), nullptr
// makes it null.
inline constexpr const char* kUnset = "\x01";

struct NewFeature {
    GIntBig fid;      // OGRNullFID: the format's own
    const char* wkt;  // nullptr: no geometry
    std::vector<const char*> values;
};

struct NewLayer {
    const char* name;
    OGRwkbGeometryType type;
    std::vector<NewField> fields;
    std::vector<NewFeature> features;
};

inline void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + CPLGetLastErrorMsg());
}

// Writes layers in the CRS of the EPSG code with the driver; texts in UTF-8.
inline void Make(const std::string& path, const char* driverName, int epsg, const std::vector<NewLayer>& layers) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    Check(driver, driverName);
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    Check(bool(ds), "create " + path);
    OGRSpatialReference srs = Epsg(epsg);
    for (const auto& wanted : layers) {
        CPLStringList options;
        if (std::string(driverName) == "ESRI Shapefile") options.SetNameValue("ENCODING", "UTF-8");
        OGRLayer* layer = ds->CreateLayer(wanted.name, epsg ? &srs : nullptr, wanted.type, options.List());
        Check(layer, "layer " + std::string(wanted.name));
        for (const auto& f : wanted.fields) {
            OGRFieldDefn defn(f.name, f.type);
            defn.SetSubType(f.subtype);
            Check(layer->CreateField(&defn) == OGRERR_NONE, f.name);
        }
        for (const auto& made : wanted.features) {
            OGRFeature feature(layer->GetLayerDefn());
            feature.SetFID(made.fid);
            for (std::size_t i = 0; i < made.values.size(); ++i) {
                const char* v = made.values[i];
                const int at = static_cast<int>(i);
                if (!v) {
                    feature.SetFieldNull(at);
                } else if (wanted.fields[i].type == OFTBinary) {  // given in hex
                    int size = 0;
                    GByte* bytes = CPLHexToBinary(v, &size);
                    feature.SetField(at, size, bytes);
                    CPLFree(bytes);
                } else if (std::string(v) != kUnset) {
                    feature.SetField(at, v);
                }
            }
            if (made.wkt) {
                OGRGeometry* g = nullptr;
                Check(OGRGeometryFactory::createFromWkt(made.wkt, nullptr, &g) == OGRERR_NONE, made.wkt);
                feature.SetGeometryDirectly(g);
            }
            Check(layer->CreateFeature(&feature) == OGRERR_NONE, "feature");
        }
    }
}

// Runs SQL on a GeoPackage through GDAL: what GDAL's writer never makes.
inline void Execute(const std::string& path, const std::vector<std::string>& statements) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    Check(bool(ds), "open " + path);
    for (const auto& sql : statements) {
        CPLErrorReset();
        ds->ExecuteSQL(sql.c_str(), nullptr, nullptr);
        Check(CPLGetLastErrorType() < CE_Failure, sql);
    }
}

// A GeoPackage of a table "base" of one point and a layer "endless": a view
// over a recursive query that gives that point for ever, at no cost in the file.
inline void MakeEndlessView(const std::string& path) {
    Make(path, "GPKG", 2536, {{"base", wkbPoint, {{"name", OFTString}}, {{1, "POINT (20500000 6000000)", {"x"}}}}});
    Execute(path, {"CREATE VIEW endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                   "SELECT i AS fid, (SELECT geom FROM base) AS geom, 'x' AS name FROM n",
                   "INSERT INTO gpkg_contents (table_name, data_type, identifier, srs_id) "
                   "VALUES ('endless', 'features', 'endless', 2536)",
                   "INSERT INTO gpkg_geometry_columns (table_name, column_name, geometry_type_name, srs_id, z, m) "
                   "VALUES ('endless', 'geom', 'POINT', 2536, 0, 0)"});
}

// Coordinates far apart in size (easting 20.5e6, northing 6.1e6) and with
// bits below the millimetre, so a swap or a rounding shows; some west of the
// meridian (easting below the false easting).
inline const std::vector<NewLayer>& GeoPackageLayers() {
    static const std::vector<NewLayer> layers = {
        {"дороги",
         wkbLineString25D,
         {{"имя", OFTString},
          {"полосы", OFTInteger},
          {"длина", OFTReal},
          {"код", OFTInteger64},
          {"открыта", OFTDate},
          {"платная", OFTInteger, OFSTBoolean},
          {"данные", OFTBinary},
          {"note", OFTString}},
         {{10,
           "LINESTRING Z (20512345.123456789 6098765.987654321 210.5, 20512400.75 6098800.125 211.25, "
           "20488001.0009765625 6101000.5 -3.5)",
           {"Ленина", "2", "120.5", "-9007199254740993", "1998/05/17", "1", "00FF7F", nullptr}},
          {20,
           "MULTILINESTRING Z ((20513000.1 6099000.2 1, 20513100.3 6099050.4 2), "
           "(20513200.5 6099100.6 3, 20513300.7 6099150.8 4, 20513400.9 6099200.1 5))",
           {"Мира", nullptr, "88", kUnset, nullptr, "0", "", "ёж"}},
          {35, nullptr, {"без геометрии", "0", "0.1", "1", "2024/02/29", nullptr, nullptr, "null geometry"}}}},
        {"parcels",
         wkbMultiPolygon,
         {{"owner", OFTString}, {"area", OFTReal}},
         {{1,
           "MULTIPOLYGON (((20510000.25 6090000.5, 20511000.75 6090000.5, 20511000.75 6091000.125, "
           "20510000.25 6090000.5), (20510200 6090100, 20510300 6090100, 20510300 6090200, 20510200 6090100)), "
           "((20495000 6095000, 20495100 6095000, 20495100 6095100, 20495000 6095000)))",
           {"Иванов", "12345.678"}},
          {2,
           "POLYGON ((20520000 6080000, 20521000 6080000, 20521000 6081000, 20520000 6080000))",
           {nullptr, "-0.0"}}}},
        {"wells",
         wkbPoint25D,
         {{"depth", OFTReal}},
         {{7, "POINT Z (20502500.0625 6097500.03125 -120.75)", {"120.75"}},
          {8, "POINT Z (20499999.5 6097501 0)", {nullptr}}}},
    };
    return layers;
}

// A shapefile in zone with false easting 500,000: a polygon layer whose
// features are polygons with holes and multipolygons.
inline const std::vector<NewLayer>& ShapefileLayers() {
    static const std::vector<NewLayer> layers = {
        {"lakes",
         wkbPolygon25D,
         {{"name", OFTString}, {"depth", OFTReal}, {"code", OFTInteger}},
         {{OGRNullFID,
           "POLYGON Z ((512000.5 6100000.25 181, 513000.5 6100000.25 182, 513000.5 6101000.75 183, "
           "512000.5 6100000.25 181), (512200 6100100 180, 512300 6100100 180, 512300 6100200 180, "
           "512200 6100100 180))",
           {"Увильды", "38.5", "7"}},
          {OGRNullFID,
           "MULTIPOLYGON Z (((488000 6090000 5, 489000 6090000 6, 489000 6091000 7, 488000 6090000 5)), "
           "((490000 6092000 1, 490500 6092000 1, 490500 6092500 1, 490000 6092000 1)))",
           {nullptr, nullptr, "0"}}}},
    };
    return layers;
}

// One feature read back: its FID, its values as text with their types, and
// its geometry as WKB in hex (so every coordinate bit counts).
inline std::string Describe(OGRFeature& f) {
    std::string out = "fid " + std::to_string(f.GetFID());
    for (int i = 0; i < f.GetFieldCount(); ++i) {
        const OGRFieldDefn& d = *f.GetFieldDefnRef(i);
        out += " | " + std::string(d.GetNameRef()) + ":" + OGRFieldDefn::GetFieldTypeName(d.GetType()) + "=";
        if (!f.IsFieldSet(i))
            out += "unset";
        else if (f.IsFieldNull(i))
            out += "null";
        else if (d.GetType() == OFTReal) {
            out += testbits::BitsHex(f.GetFieldAsDouble(i));
        } else
            out += f.GetFieldAsString(i);
    }
    if (const OGRGeometry* g = f.GetGeometryRef()) {
        std::vector<unsigned char> wkb(g->WkbSize());
        g->exportToWkb(wkbNDR, wkb.data(), wkbVariantIso);
        out += " | ";
        char hex[3];
        for (unsigned char b : wkb) std::snprintf(hex, sizeof hex, "%02x", b), out += hex;
    }
    return out;
}

// A file's bytes, as a test compares what a run wrote.
inline std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct LayerRead {
    std::string name;
    OGRwkbGeometryType type = wkbUnknown;
    OGRSpatialReference srs;
    std::vector<std::string> features;
};

inline std::vector<LayerRead> Read(const std::string& path) {
    GDALAllRegister();
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    Check(bool(ds), "open " + path);
    std::vector<LayerRead> out;
    for (OGRLayer* layer : ds->GetLayers()) {
        LayerRead read;
        read.name = layer->GetName();
        read.type = layer->GetGeomType();
        if (auto* srs = layer->GetSpatialRef()) read.srs = *srs;
        for (auto& f : *layer) read.features.push_back(Describe(*f));
        out.push_back(std::move(read));
    }
    return out;
}

// Every vertex of a geometry, easting, northing, Z, in the order of the
// host's parts.
struct Point {
    double x, y, z;
};

// What the tool makes of a file's vertex (false easting included, as every
// file holds it): the host's stored form through ReprojectPoint, as an
// MSK-74 file holds the result.
inline Point Msk74Of(const Point& p, double falseEasting, long double meridian = 60, std::string_view zone = "2") {
    const geodesy::PlanePoint moved =
        geodesy::ReprojectPoint(p.y - gis::kNorthingBase, p.x - falseEasting, meridian, zone);
    return {moved.y, moved.x, p.z};
}

// The same written back by the host into the source's own file: its false
// easting and the northing base added back to the stored form.
inline Point Msk74InSourceFormOf(const Point& p, double falseEasting, long double meridian = 60,
                                 std::string_view zone = "2") {
    const Point moved = Msk74Of(p, falseEasting, meridian, zone);
    return {moved.x + falseEasting, moved.y + gis::kNorthingBase, p.z};
}
inline void Points(const OGRGeometry& g, std::vector<Point>& out) {
    switch (wkbFlatten(g.getGeometryType())) {
        case wkbPoint: {
            const OGRPoint& p = *g.toPoint();
            out.push_back({p.getX(), p.getY(), p.getZ()});
            return;
        }
        case wkbLineString:
        case wkbLinearRing:
            for (const OGRPoint& p : *g.toSimpleCurve()) out.push_back({p.getX(), p.getY(), p.getZ()});
            return;
        case wkbPolygon:
            for (const OGRLinearRing* ring : *g.toPolygon()) Points(*ring, out);
            return;
        default:
            for (const OGRGeometry* member : *g.toGeometryCollection()) Points(*member, out);
    }
}

// A feature read back in parts: its values and FID as Describe gives them
// (without the FID unless withFid), its geometry's type and points.
struct FeatureRead {
    std::string rest;
    OGRwkbGeometryType type = wkbNone;
    std::vector<Point> points;
};
inline FeatureRead ReadFeature(OGRFeature& f, bool withFid = true) {
    FeatureRead read;
    if (const OGRGeometry* g = f.GetGeometryRef()) {
        read.type = g->getGeometryType();
        Points(*g, read.points);
    }
    std::unique_ptr<OGRFeature> bare(f.Clone());
    bare->SetGeometryDirectly(nullptr);
    if (!withFid) bare->SetFID(OGRNullFID);
    read.rest = Describe(*bare);
    return read;
}

// Every feature of the layer called name in source (a file, a PG:
// string), by FID, and the layer's CRS.
struct LayerByFid {
    std::map<GIntBig, FeatureRead> features;
    std::unique_ptr<OGRSpatialReference> srs;
};
inline LayerByFid ReadLayerByFid(const std::string& source, const std::string& name) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(source.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    Check(bool(ds), "open " + source);
    OGRLayer* layer = ds->GetLayerByName(name.c_str());
    Check(layer, name);
    LayerByFid out;
    if (const OGRSpatialReference* srs = layer->GetSpatialRef()) out.srs.reset(srs->Clone());
    for (auto& f : *layer) out.features[f->GetFID()] = ReadFeature(*f);
    return out;
}

}  // namespace gisfixture
