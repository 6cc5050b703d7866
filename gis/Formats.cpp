/*
 * Chooses a GDAL vector driver for an output path and works out what each new layer must be told
 * so that the format keeps what is written. DriverFor takes the driver named by --format, or else
 * scans the registered drivers for one that both creates vector files and lists the path's
 * extension, compared without regard to case through Lower. The remaining functions answer
 * per-driver questions that a writer asks: the file extension, a layer's creation options (with
 * Bounds::Text for formats that want bounds) and the geometry type to declare. NoGeometryAdvice
 * builds the hint shown when a read layer has no geometry column.
 */
#include "gis/Formats.h"

#include <gdal_priv.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "gis/Gdal.h"

namespace gis {
namespace {

// Both capabilities are needed, because a driver may read vectors without creating them.
// GetMetadataItem returns null for a capability the driver lacks.
bool IsVectorWriter(GDALDriver& driver) {
    return driver.GetMetadataItem(GDAL_DCAP_VECTOR) && driver.GetMetadataItem(GDAL_DCAP_CREATE);
}

// Compares the driver's short name exactly, case included, as in "CSV" or "MapInfo File".
bool Is(GDALDriver& driver, const char* name) { return std::strcmp(driver.GetDescription(), name) == 0; }

}  // namespace

// Each char is cast to unsigned char before tolower, so bytes above 127, such as those of UTF-8
// letters, never reach it as negative values.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Works byte by byte, so a multi-byte UTF-8 letter passes unchanged: all its bytes are 0x80 or
// above.
std::string FileSafe(std::string name) {
    for (char& c : name)
        if (std::strchr("/\\:*?\"<>|", c) || static_cast<unsigned char>(c) < 0x20) c = '_';
    return name;
}

// An explicit format wins but must still name a vector-creating driver. Otherwise the extension
// decides: "out.GPKG" gives ".gpkg", whose bare form "gpkg" is matched against each driver's
// space-separated GDAL_DMD_EXTENSIONS list.
GDALDriver& DriverFor(const std::string& path, const std::string& format) {
    auto& manager = *GetGDALDriverManager();
    if (!format.empty()) {
        GDALDriver* driver = manager.GetDriverByName(format.c_str());
        if (!driver) throw GisError("--format " + format + ": GDAL has no such driver");
        if (!IsVectorWriter(*driver)) throw GisError("--format " + format + ": the driver does not write vector files");
        return *driver;
    }
    const std::string extension = Lower(std::filesystem::path(path).extension().string());
    // A path with no extension leaves both strings empty, so the loop never runs and the throw
    // below names an empty extension.
    const std::string bare = extension.empty() ? extension : extension.substr(1);
    // Drivers are tried in GDAL's registration order, so when two vector writers list the same
    // extension, the one registered earlier is returned.
    for (int i = 0; !extension.empty() && i < manager.GetDriverCount(); ++i) {
        GDALDriver& driver = *manager.GetDriver(i);
        const char* list = driver.GetMetadataItem(GDAL_DMD_EXTENSIONS);
        if (!IsVectorWriter(driver) || !list) continue;
        // CPLStringList takes ownership of the freshly tokenized list and frees it when it leaves
        // scope.
        const CPLStringList extensions(CSLTokenizeString(list));
        for (int e = 0; e < extensions.size(); ++e)
            if (Lower(extensions[e]) == bare) return driver;
    }
    throw GisError(path + ": no GDAL driver writes vector files named '" + extension +
                   "'; give one with --format (e.g. GPKG, \"ESRI Shapefile\", GeoJSON)");
}

bool HoldsManyLayers(GDALDriver& driver) { return driver.GetMetadataItem(GDAL_DCAP_MULTIPLE_VECTOR_LAYERS); }

std::string ExtensionOf(GDALDriver& driver) {
    const char* list = driver.GetMetadataItem(GDAL_DMD_EXTENSIONS);
    if (!list) return "";
    const CPLStringList extensions(CSLTokenizeString(list));
    // The one named after the format where it is listed (GeoJSON's files
    // are .geojson sooner than .json), else the first.
    for (int e = 0; e < extensions.size(); ++e)
        if (Lower(extensions[e]) == Lower(driver.GetDescription())) return extensions[e];
    // A list that tokenizes to nothing gives "", the same as a missing list.
    return extensions.size() > 0 ? extensions[0] : "";
}

// ENCODING is set only when the driver's creation-option XML declares it, found by a plain
// substring search for name='ENCODING'; other drivers keep their default.
CPLStringList LayerCreationOptions(GDALDriver& driver, const std::string& bounds) {
    CPLStringList options;
    const char* list = driver.GetMetadataItem(GDAL_DS_LAYER_CREATIONOPTIONLIST);
    if (list && std::strstr(list, "name='ENCODING'")) options.SetNameValue("ENCODING", "UTF-8");
    if (Is(driver, "CSV")) {
        options.SetNameValue("GEOMETRY", "AS_WKT");
        options.SetNameValue("CREATE_CSVT", "YES");
    }
    if (Is(driver, "FlatGeobuf")) options.SetNameValue("SPATIAL_INDEX", "NO");
    // BOUNDS is passed only for such a driver and only with non-empty text, so a layer with no
    // vertices gets the format's default bounds.
    if (WantsBounds(driver) && !bounds.empty()) options.SetNameValue("BOUNDS", bounds.c_str());
    return options;
}

bool WantsBounds(GDALDriver& driver) { return Is(driver, "MapInfo File"); }

// The guard rejects the untouched infinities of an empty Bounds, and any NaN, which fails every
// comparison. The margin is 1% of the longer side, or of 1 m if that is larger: x 100..300 and y
// 0..50 give margin 2 and "98,-2,302,52". %.17g prints each double so that it reads back exactly.
std::string Bounds::Text() const {
    if (!(minX <= maxX && std::isfinite(minX) && std::isfinite(maxX) && std::isfinite(minY) && std::isfinite(maxY)))
        return "";
    const double margin = std::max({maxX - minX, maxY - minY, 1.0}) * 0.01;
    char text[160];
    std::snprintf(text, sizeof text, "%.17g,%.17g,%.17g,%.17g", minX - margin, minY - margin, maxX + margin,
                  maxY + margin);
    return text;
}

// Only a mixed FlatGeobuf or PostgreSQL layer changes type. For example, a mixed wkbLineString25D
// layer is declared wkbUnknown with Z set, so its 3D coordinates are still taken.
OGRwkbGeometryType DeclaredType(GDALDriver& driver, OGRwkbGeometryType layerType, bool mixed) {
    if (!mixed || !(Is(driver, "FlatGeobuf") || Is(driver, "PostgreSQL"))) return layerType;
    return wkbHasZ(layerType) ? wkbSetZ(wkbUnknown) : wkbUnknown;
}

// Every driver other than CSV gets the fixed hint to pick the layers that have geometries.
std::string NoGeometryAdvice(const std::string& driver, OGRFeatureDefn& defn, bool openOptions) {
    if (driver != "CSV")
        return "it holds attributes only; give the layers that have geometries (for a PG: source, with tables=)";
    // The columns a surveyor's list names X (northing) and Y (easting), else
    // GDAL's own idea of them (X the easting).
    std::string x, y;
    // A later matching field overwrites an earlier one, so with both "x" and "northing" columns
    // the one later in the definition is used.
    for (int i = 0; i < defn.GetFieldCount(); ++i) {
        const std::string name = defn.GetFieldDefn(i)->GetNameRef(), lower = Lower(name);
        if (lower == "x" || lower.starts_with("north")) x = name;
        if (lower == "y" || lower.starts_with("east")) y = name;
    }
    // The --xy form is offered only when the reader takes options and the northing column is
    // literally named x (in any case); the pair lists that column first.
    if (openOptions && !x.empty() && !y.empty() && Lower(x) == "x")
        return "read it as a surveyor's list of points (X the northing) with --xy " + x + "," + y +
               " and the list's SK-42 CRS as --source-crs";
    std::string advice =
        "make its coordinate columns points with GDAL's open options X_POSSIBLE_NAMES (the "
        "easting's column) and Y_POSSIBLE_NAMES (the northing's)";
    // GDAL's X is the easting, so the pair is crossed: with columns X and Y it reads
    // "X_POSSIBLE_NAMES=Y Y_POSSIBLE_NAMES=X".
    const std::string pair = x.empty() || y.empty() ? "" : "X_POSSIBLE_NAMES=" + y + " Y_POSSIBLE_NAMES=" + x;
    if (!pair.empty()) advice += ": here " + pair + (Lower(x) == "x" ? ", as a surveyor's X is the northing" : "");
    // The -oo form splits pair at its first space into two separate -oo arguments.
    if (openOptions)
        return advice + ", given as -oo " +
               (pair.empty() ? "X_POSSIBLE_NAMES=... -oo Y_POSSIBLE_NAMES=..."
                             : pair.substr(0, pair.find(' ')) + " -oo " + pair.substr(pair.find(' ') + 1)) +
               " with the list's SK-42 CRS as --source-crs";
    return advice + ", in a VRT or with ogr2ogr -oo into a GeoPackage (-a_srs its SK-42 CRS) first";
}

}  // namespace gis
