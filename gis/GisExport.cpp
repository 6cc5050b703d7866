/*
 * Writes the vector layers of a dataset's first project to GIS files through GDAL. ExportGisFiles
 * picks a driver and lists each layer with a unique name, a spatial reference and the offsets that
 * turn stored numbers into file coordinates. It then decides between one file holding every layer
 * and one file per layer. A Writer creates each file inside a staging folder, adding fields and
 * then features within a transaction where the format offers one, and builds each geometry with
 * GeometryBuilder. The files are moved into place only after every File call has returned, and any
 * failure throws GisError carrying GDAL's first kept error.
 */
#include "gis/GisExport.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "gis/Crs.h"
#include "gis/Formats.h"
#include "gis/Gdal.h"
#include "gis/Geometry.h"
#include "text/Unicode.h"

namespace gis {

using namespace hostmodel;
namespace {

namespace fs = std::filesystem;

// A host layer and how it is written.
struct OutLayer {
    const Layer* layer;
    std::string name;
    // Copied per layer, because CreateLayer is given a mutable copy of it in turn.
    OGRSpatialReference srs;
    // Added to the stored Y and X to give easting and northing; zero for an MSK-74 zone or a CRS
    // given as text.
    Offsets offsets;
};

// Needs the WKT and the false easting recorded at import. The traditional GIS axis order makes the
// reference take easting first, matching GeometryBuilder's x.
OGRSpatialReference SourceSrs(const Map& map) {
    const auto& source = map.source;
    if (!source || source->crsWkt.empty() || !source->falseEasting)
        throw GisError("map " + Quoted(map.name) +
                       " was not imported from a GIS file, so its source CRS is not known; give --crs msk74-N or a "
                       "CRS");
    OGRSpatialReference srs;
    if (srs.importFromWkt(source->crsWkt.c_str()) != OGRERR_NONE)
        throw GisError("map " + Quoted(map.name) + ": its source CRS is not WKT GDAL reads");
    // Without this, a CRS whose WKT declares northing first would take GeometryBuilder's easting
    // as its northing.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

// The CRS the stored numbers of map are in, and what makes them its
// coordinates.
std::pair<OGRSpatialReference, Offsets> CrsOf(const Map& map, const std::string& crs) {
    // Tried in order: a named MSK-74 zone, then the word source, then any text CrsFromText
    // accepts. For source, a false easting of 500,000 turns stored Y -1,000 into easting 499,000,
    // and stored X gets kNorthingBase added.
    if (const geodesy::ZoneRow* zone = Msk74ZoneNamed(crs)) return {Msk74Zone(*zone), {}};
    if (crs == "source") return {SourceSrs(map), {*map.source->falseEasting, kNorthingBase}};
    return {CrsFromText(crs), {}};
}

// Only the first project's vector maps count. An empty project list gives no layers, which
// ExportGisFiles refuses.
std::vector<OutLayer> OutLayers(const Dataset& data, const std::string& crs) {
    std::vector<OutLayer> out;
    if (data.projects.empty()) return out;
    std::set<std::string> names;
    for (const auto& map : data.projects[0].maps) {
        if (map.type != tavrel::map_type::kVector) continue;
        for (const auto& layer : map.layers) {
            // The name is the GIS layer's own, else the host layer's. On a clash it is prefixed
            // with the map's name, then each retry prefixes and numbers the current name: a second
            // "roads" in map A becomes "A_roads", and a third becomes "A_A_roads_2".
            std::string name = layer.gis ? layer.gis->name : layer.name;
            if (names.count(name)) name = map.name + "_" + name;
            for (int n = 2; names.count(name); ++n) name = map.name + "_" + name + "_" + std::to_string(n);
            names.insert(name);
            // Asked per layer, so with --crs source a map lacking a source CRS throws only when it
            // has at least one layer.
            auto [srs, offsets] = CrsOf(map, crs);
            out.push_back({&layer, name, std::move(srs), offsets});
        }
    }
    return out;
}

// Types not listed here, strings included, are written as OFTString.
OGRFieldType OgrType(FieldType type) {
    switch (type) {
        case FieldType::kInteger:
            return OFTInteger;
        case FieldType::kInteger64:
            return OFTInteger64;
        case FieldType::kReal:
            return OFTReal;
        case FieldType::kDate:
            return OFTDate;
        case FieldType::kTime:
            return OFTTime;
        case FieldType::kDateTime:
            return OFTDateTime;
        case FieldType::kBinary:
            return OFTBinary;
        default:
            return OFTString;
    }
}

// Subtypes not listed here are written without a subtype.
OGRFieldSubType OgrSubtype(FieldSubtype subtype) {
    switch (subtype) {
        case FieldSubtype::kBoolean:
            return OFSTBoolean;
        case FieldSubtype::kInt16:
            return OFSTInt16;
        case FieldSubtype::kFloat32:
            return OFSTFloat32;
        case FieldSubtype::kJson:
            return OFSTJSON;
        case FieldSubtype::kUuid:
            return OFSTUUID;
        default:
            return OFSTNone;
    }
}

// The fields of a layer without GIS data: what the host knows of its objects.
const std::vector<FieldDef>& HostFields() {
    // Static, so the returned reference stays valid. Its order matches HostValues, which fills
    // field i from the i-th value.
    static const std::vector<FieldDef> fields = {{"id", FieldType::kString},
                                                 {"text1", FieldType::kString},
                                                 {"text2", FieldType::kString},
                                                 {"number1", FieldType::kReal},
                                                 {"number2", FieldType::kReal}};
    return fields;
}

std::vector<Attribute> HostValues(const MapObject& o) { return {o.id, o.text1, o.text2, o.number1, o.number2}; }

// Each matched alternative maps to one SetField overload: a DateTime is passed as its text for
// GDAL to parse, and Bytes as a length and pointer. An alternative matched by no branch leaves the
// field unset.
void SetValue(OGRFeature& feature, int i, const Attribute& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>)
                feature.SetFieldNull(i);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                feature.SetField(i, static_cast<GIntBig>(v));
            else if constexpr (std::is_same_v<T, double>)
                feature.SetField(i, v);
            else if constexpr (std::is_same_v<T, std::string>)
                feature.SetField(i, v.c_str());
            else if constexpr (std::is_same_v<T, DateTime>)
                feature.SetField(i, v.text.c_str());
            else if constexpr (std::is_same_v<T, Bytes>)
                feature.SetField(i, static_cast<int>(v.size()), v.data());
        },
        value);
}

// A layer without GIS data: points when every object is one vertex, else
// multi line strings; with Z, which holds the host's Extra.
std::uint32_t HostGeometryType(const Layer& layer) {
    // Objects without shapes are ignored. A single object that is more than one vertex makes the
    // whole layer multi line strings, and a layer whose objects are all empty is points.
    for (const auto& o : layer.objects)
        if (!o.shapes.empty() &&
            !(o.shapes.size() == 1 && o.shapes[0].parts.size() == 1 && o.shapes[0].parts[0].vertices.size() == 1))
            return wkbMultiLineString25D;
    return wkbPoint25D;
}

// Turns a layer without GIS data into lines, one per part.
std::uint32_t ObjectType(const MapObject& o, const Layer& layer, std::uint32_t layerType) {
    // 0 means no geometry. A GIS layer's object keeps the type recorded when it was read (0 if
    // none was recorded); a host layer's object takes the layer's type unless it has no shapes.
    if (layer.gis) return o.geometryType.value_or(0);
    return o.shapes.empty() ? 0 : layerType;
}

// Each part becomes a one-part shape, the form GeometryBuilder needs for a multi line string. Only
// id is copied, for the builder's messages.
MapObject AsLines(const MapObject& o) {
    MapObject lines;
    lines.id = o.id;
    for (const auto& shape : o.shapes)
        for (const auto& part : shape.parts) lines.AddShape().parts.push_back(part);
    return lines;
}

// fidsKept_ records, per layer, whether given FIDs are still set on new features.
class Writer {
public:
    Writer(GDALDriver& driver, fs::path folder) : driver_(driver), folder_(std::move(folder)) {}

    void File(const std::string& name, const std::vector<const OutLayer*>& layers) {
        const std::string path = (folder_ / name).string();
        ClearGdalError();
        // Raster size and band type do not apply to a vector file, so they are passed as zero and
        // GDT_Unknown.
        GDALDatasetUniquePtr ds(driver_.Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!ds) Fail(name, "cannot be created");
        // A format without transactions still writes; its failures surface from CreateFeature or
        // when the file is closed.
        const bool transaction = ds->StartTransaction() == OGRERR_NONE;
        for (const OutLayer* layer : layers) Layer(*ds, name, *layer);
        if (transaction && ds->CommitTransaction() != OGRERR_NONE) Fail(name, "cannot be written");
        // Closing flushes the file, and errors raised then reach only the kept GDAL error, so that
        // error is checked afterwards. The clearing at the start keeps an earlier file's error
        // from counting here.
        ds.reset();
        if (!LastGdalError().empty()) Fail(name, "cannot be written");
    }

private:
    void Layer(GDALDataset& ds, const std::string& file, const OutLayer& out) {
        const hostmodel::Layer& layer = *out.layer;
        const std::uint32_t layerType = layer.gis ? layer.gis->geometryType : HostGeometryType(layer);
        const std::string where = file + ": layer " + Quoted(out.name);
        OGRSpatialReference srs(out.srs);  // CreateLayer takes a mutable one
        OGRLayer* target =
            ds.CreateLayer(out.name.c_str(), &srs, DeclaredType(layer, layerType), LayerOptions(out).List());
        if (!target) Fail(where, "cannot be created");
        const auto& fields = layer.gis ? layer.gis->fields : HostFields();
        for (const auto& f : fields) {
            OGRFieldDefn defn(f.name.c_str(), OgrType(f.type));
            defn.SetSubType(OgrSubtype(f.subtype));
            defn.SetWidth(f.width);
            defn.SetPrecision(f.precision);
            defn.SetNullable(f.nullable);
            if (target->CreateField(&defn) != OGRERR_NONE) Fail(where, "cannot take field " + Quoted(f.name));
        }
        // Values are set by position, so a layer that holds a different number of fields than was
        // given would put them in the wrong fields.
        if (target->GetLayerDefn()->GetFieldCount() != static_cast<int>(fields.size()))
            Fail(where, "did not take its fields as given");
        // Reset for each layer, so a driver that refused FIDs in one layer is offered them again
        // in the next.
        fidsKept_ = true;
        for (const auto& object : layer.objects) Feature(*target, where, out, object, layerType);
    }

    void Feature(OGRLayer& target, const std::string& where, const OutLayer& out, const MapObject& object,
                 std::uint32_t layerType) {
        OGRFeature feature(target.GetLayerDefn());
        if (object.fid && fidsKept_) feature.SetFID(*object.fid);
        const auto values = out.layer->gis ? object.attributes : HostValues(object);
        const auto& fields = out.layer->gis ? out.layer->gis->fields : HostFields();
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Written raw, they would be what the file's readers take for UTF-8.
            if (const auto* text = std::get_if<std::string>(&values[i]); text && !text::IsUtf8(*text))
                throw GisError("object " + Quoted(object.id) + ": field " + Quoted(fields.at(i).name) +
                               " holds bytes that are not UTF-8; nothing written");
            SetValue(feature, static_cast<int>(i), values[i]);
        }
        // For a host layer written as multi line strings, each part becomes its own line through
        // AsLines. Otherwise shaped stays an empty object and the object itself is built.
        if (const std::uint32_t type = ObjectType(object, *out.layer, layerType); type != 0) {
            const bool lines = !out.layer->gis && type == wkbMultiLineString25D;
            const MapObject shaped = lines ? AsLines(object) : MapObject{};
            feature.SetGeometryDirectly(GeometryBuilder(lines ? shaped : object, out.offsets).Build(type).release());
        }
        if (target.CreateFeature(&feature) == OGRERR_NONE) return;
        // Formats that number their records themselves (MapInfo) refuse a
        // given FID; from then on the layer's records are numbered by them.
        if (feature.GetFID() != OGRNullFID && fidsKept_) {
            fidsKept_ = false;
            // Drops the refusal's message, so neither a later Fail nor the check after closing
            // reports it.
            ClearGdalError();
            feature.SetFID(OGRNullFID);
            if (target.CreateFeature(&feature) == OGRERR_NONE) return;
        }
        Fail(where, "cannot take object " + Quoted(object.id));
    }

    // The layer's type, or any type where a strict format would refuse
    // features of another.
    OGRwkbGeometryType DeclaredType(const hostmodel::Layer& layer, std::uint32_t layerType) const {
        // A layer is mixed when any object's recorded type differs from the layer's; objects with
        // no recorded type do not count, and host layers are never mixed.
        bool mixed = false;
        if (layer.gis)
            for (const auto& o : layer.objects) mixed = mixed || (o.geometryType && *o.geometryType != layerType);
        return gis::DeclaredType(driver_, static_cast<OGRwkbGeometryType>(layerType), mixed);
    }

    CPLStringList LayerOptions(const OutLayer& out) const {
        std::string bounds;
        // Bounds are gathered over every vertex in file coordinates, with the layer's offsets
        // added; a layer with no vertices gives "", and no BOUNDS option is set.
        if (WantsBounds(driver_)) {
            Bounds box;
            for (const auto& object : out.layer->objects)
                for (const auto& shape : object.shapes)
                    for (const auto& part : shape.parts)
                        for (const auto& v : part.vertices)
                            box.Add(v.Y + out.offsets.easting, v.X + out.offsets.northing);
            bounds = box.Text();
        }
        return LayerCreationOptions(driver_, bounds);
    }

    // Appends GDAL's first kept error when there is one, as in "roads.shp cannot be created: "
    // followed by GDAL's text.
    [[noreturn]] static void Fail(const std::string& what, const std::string& how) {
        const std::string why = LastGdalError();
        throw GisError(what + " " + how + (why.empty() ? "" : ": " + why));
    }

    GDALDriver& driver_;
    fs::path folder_;
    bool fidsKept_ = true;
};

}  // namespace

// Any --format makes this a GIS export, even GeoJSON with a .json path; without one, only a path
// not ending in .json (in any case) is.
bool IsGisExport(const std::string& path, const ExportOptions& options) {
    return !options.format.empty() || Lower(fs::path(path).extension().string()) != ".json";
}

std::vector<std::string> ExportGisFiles(const Dataset& data, const std::string& path, const ExportOptions& options,
                                        const KeptFiles& keep) {
    UseGdal();
    if (options.crs.empty())
        throw GisError("say what the stored coordinates are with --crs: " + Msk74ZoneNames() +
                       " (after the tool has converted them), source (as imported), or a CRS GDAL knows (e.g. "
                       "EPSG:2536)");
    GDALDriver& driver = DriverFor(path, options.format);
    const std::vector<OutLayer> layers = OutLayers(data, options.crs);
    if (layers.empty()) throw GisError("the first project has no vector map layers to write");
    const fs::path target(path);
    // A second layer needs either a driver that holds several layers, or one file per layer named
    // stem_layer.ext. For example, out.shp with layers roads and rivers gives out_roads.shp and
    // out_rivers.shp beside it.
    const bool oneFile = driver.GetMetadataItem(GDAL_DCAP_MULTIPLE_VECTOR_LAYERS) || layers.size() == 1;
    std::vector<std::string> names;  // one a file written
    if (oneFile)
        names.push_back(target.filename().string());
    else
        for (const auto& layer : layers)
            names.push_back(target.stem().string() + "_" + FileSafe(layer.name) + target.extension().string());
    std::vector<std::string> written;
    // names are the files' names inside the staging folder, while written holds their final paths,
    // which are returned to the caller.
    for (const auto& name : names) written.push_back(oneFile ? path : (target.parent_path() / name).string());
    for (const auto& file : written) keep.CheckTarget(file, true);  // the format may write a folder
    Staging staging(target, keep, ".gishost-export-");
    // The Writer writes only into the staging folder; the targets are touched only by
    // MoveIntoPlace, after every file has been written.
    Writer writer(driver, staging.Folder());
    if (oneFile) {
        std::vector<const OutLayer*> all;
        for (const auto& layer : layers) all.push_back(&layer);
        writer.File(names[0], all);
    } else {
        // names[i] and layers[i] correspond by index, one file for each layer.
        for (std::size_t i = 0; i < layers.size(); ++i) writer.File(names[i], {&layers[i]});
    }
    Placing how;
    how.refuseLinks = true;  // a link's name is someone's: neither replaced nor written through
    staging.MoveIntoPlace(how);
    return written;
}

}  // namespace gis
