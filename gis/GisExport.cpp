#include "gishost/gis/GisExport.h"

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

#include "gishost/gis/Crs.h"
#include "gishost/gis/Gdal.h"
#include "gishost/gis/Geometry.h"
#include "text/Unicode.h"

namespace gishost::gis {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A host layer and how it is written.
struct OutLayer {
    const Layer* layer;
    std::string name;
    OGRSpatialReference srs;
    Offsets offsets;
};

bool IsVectorWriter(GDALDriver& driver) {
    return driver.GetMetadataItem(GDAL_DCAP_VECTOR) && driver.GetMetadataItem(GDAL_DCAP_CREATE);
}

// The first driver that writes vectors and lists the path's extension.
GDALDriver& DriverFor(const std::string& path, const std::string& format) {
    auto& manager = *GetGDALDriverManager();
    if (!format.empty()) {
        GDALDriver* driver = manager.GetDriverByName(format.c_str());
        if (!driver) throw GisError("--format " + format + ": GDAL has no such driver");
        if (!IsVectorWriter(*driver)) throw GisError("--format " + format + ": the driver does not write vector files");
        return *driver;
    }
    const std::string extension = Lower(fs::path(path).extension().string());
    const std::string bare = extension.empty() ? extension : extension.substr(1);
    for (int i = 0; !extension.empty() && i < manager.GetDriverCount(); ++i) {
        GDALDriver& driver = *manager.GetDriver(i);
        const char* list = driver.GetMetadataItem(GDAL_DMD_EXTENSIONS);
        if (!IsVectorWriter(driver) || !list) continue;
        const CPLStringList extensions(CSLTokenizeString(list));
        for (int e = 0; e < extensions.size(); ++e)
            if (Lower(extensions[e]) == bare) return driver;
    }
    throw GisError(path + ": no GDAL driver writes vector files named '" + extension +
                   "'; give one with --format (e.g. GPKG, \"ESRI Shapefile\", GeoJSON)");
}

OGRSpatialReference SourceSrs(const Map& map) {
    const auto& source = map.source;
    if (!source || source->crsWkt.empty() || !source->falseEasting)
        throw GisError("map " + Quoted(map.name) +
                       " was not imported from a GIS file, so its source CRS is not known; give --crs msk74-N or a "
                       "CRS");
    OGRSpatialReference srs;
    if (srs.importFromWkt(source->crsWkt.c_str()) != OGRERR_NONE)
        throw GisError("map " + Quoted(map.name) + ": its source CRS is not WKT GDAL reads");
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

// The CRS the stored numbers of map are in, and what makes them its
// coordinates.
std::pair<OGRSpatialReference, Offsets> CrsOf(const Map& map, const std::string& crs) {
    if (const geodesy::ZoneRow* zone = Msk74ZoneNamed(crs)) return {Msk74Zone(*zone), {}};
    if (crs == "source") return {SourceSrs(map), {*map.source->falseEasting, kNorthingBase}};
    return {CrsFromText(crs), {}};
}

std::string FileSafe(std::string name) {
    for (char& c : name)
        if (std::strchr("/\\:*?\"<>|", c) || static_cast<unsigned char>(c) < 0x20) c = '_';
    return name;
}

std::vector<OutLayer> OutLayers(const Dataset& data, const std::string& crs) {
    std::vector<OutLayer> out;
    if (data.projects.empty()) return out;
    std::set<std::string> names;
    for (const auto& map : data.projects[0].maps) {
        if (map.type != kVectorMapType) continue;
        for (const auto& layer : map.layers) {
            std::string name = layer.gis ? layer.gis->name : layer.name;
            if (names.count(name)) name = map.name + "_" + name;
            for (int n = 2; names.count(name); ++n) name = map.name + "_" + name + "_" + std::to_string(n);
            names.insert(name);
            auto [srs, offsets] = CrsOf(map, crs);
            out.push_back({&layer, name, std::move(srs), offsets});
        }
    }
    return out;
}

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
    static const std::vector<FieldDef> fields = {{"id", FieldType::kString},
                                                 {"text1", FieldType::kString},
                                                 {"text2", FieldType::kString},
                                                 {"number1", FieldType::kReal},
                                                 {"number2", FieldType::kReal}};
    return fields;
}

std::vector<Attribute> HostValues(const MapObject& o) { return {o.id, o.text1, o.text2, o.number1, o.number2}; }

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
    for (const auto& o : layer.objects)
        if (!o.shapes.empty() &&
            !(o.shapes.size() == 1 && o.shapes[0].parts.size() == 1 && o.shapes[0].parts[0].vertices.size() == 1))
            return wkbMultiLineString25D;
    return wkbPoint25D;
}

// Turns a layer without GIS data into lines, one per part.
std::uint32_t ObjectType(const MapObject& o, const Layer& layer, std::uint32_t layerType) {
    if (layer.gis) return o.geometryType.value_or(0);
    return o.shapes.empty() ? 0 : layerType;
}

MapObject AsLines(const MapObject& o) {
    MapObject lines;
    lines.id = o.id;
    for (const auto& shape : o.shapes)
        for (const auto& part : shape.parts) lines.AddShape().parts.push_back(part);
    return lines;
}

class Writer {
public:
    Writer(GDALDriver& driver, fs::path folder) : driver_(driver), folder_(std::move(folder)) {}

    void File(const std::string& name, const std::vector<const OutLayer*>& layers) {
        const std::string path = (folder_ / name).string();
        ClearGdalError();
        GDALDatasetUniquePtr ds(driver_.Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!ds) Fail(name, "cannot be created");
        const bool transaction = ds->StartTransaction() == OGRERR_NONE;
        for (const OutLayer* layer : layers) Layer(*ds, name, *layer);
        if (transaction && ds->CommitTransaction() != OGRERR_NONE) Fail(name, "cannot be written");
        ds.reset();
        if (!LastGdalError().empty()) Fail(name, "cannot be written");
    }

private:
    void Layer(GDALDataset& ds, const std::string& file, const OutLayer& out) {
        const gishost::Layer& layer = *out.layer;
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
        if (target->GetLayerDefn()->GetFieldCount() != static_cast<int>(fields.size()))
            Fail(where, "did not take its fields as given");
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
            ClearGdalError();
            feature.SetFID(OGRNullFID);
            if (target.CreateFeature(&feature) == OGRERR_NONE) return;
        }
        Fail(where, "cannot take object " + Quoted(object.id));
    }

    // The layer's type, or any type where a strict format would refuse the
    // features of another (a shapefile's polygon layer holds multipolygons).
    OGRwkbGeometryType DeclaredType(const gishost::Layer& layer, std::uint32_t layerType) const {
        const auto type = static_cast<OGRwkbGeometryType>(layerType);
        if (std::strcmp(driver_.GetDescription(), "FlatGeobuf") != 0 || !layer.gis) return type;
        for (const auto& o : layer.objects)
            if (o.geometryType && *o.geometryType != layerType) return wkbHasZ(type) ? wkbSetZ(wkbUnknown) : wkbUnknown;
        return type;
    }

    // Texts in UTF-8 where the format lets us say so (a shapefile's default
    // code page would lose every letter outside Latin-1), and what some
    // formats need to keep what they can.
    CPLStringList LayerOptions(const OutLayer& out) const {
        CPLStringList options;
        const char* list = driver_.GetMetadataItem(GDAL_DS_LAYER_CREATIONOPTIONLIST);
        if (list && std::strstr(list, "name='ENCODING'")) options.SetNameValue("ENCODING", "UTF-8");
        const std::string name = driver_.GetDescription();
        if (name == "CSV") {
            options.SetNameValue("GEOMETRY", "AS_WKT");  // else the geometries are dropped
            options.SetNameValue("CREATE_CSVT", "YES");  // else the field types are
        }
        if (name == "FlatGeobuf") options.SetNameValue("SPATIAL_INDEX", "NO");  // an index reorders the features
        // MapInfo keeps integers over its bounds: the default bounds of a
        // projection would round to centimetres, the data's own keep micrometres.
        if (name == "MapInfo File")
            if (const std::string bounds = BoundsOf(out); !bounds.empty())
                options.SetNameValue("BOUNDS", bounds.c_str());
        return options;
    }

    // "minx,miny,maxx,maxy" of the layer as written, a little wider; "" for
    // no vertices.
    static std::string BoundsOf(const OutLayer& out) {
        double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
        for (const auto& object : out.layer->objects)
            for (const auto& shape : object.shapes)
                for (const auto& part : shape.parts)
                    for (const auto& v : part.vertices) {
                        minX = std::min(minX, v.Y + out.offsets.easting),
                        maxX = std::max(maxX, v.Y + out.offsets.easting);
                        minY = std::min(minY, v.X + out.offsets.northing),
                        maxY = std::max(maxY, v.X + out.offsets.northing);
                    }
        if (!(minX <= maxX && std::isfinite(minX) && std::isfinite(maxX) && std::isfinite(minY) && std::isfinite(maxY)))
            return "";
        const double margin = std::max({maxX - minX, maxY - minY, 1.0}) * 0.01;
        char text[160];
        std::snprintf(text, sizeof text, "%.17g,%.17g,%.17g,%.17g", minX - margin, minY - margin, maxX + margin,
                      maxY + margin);
        return text;
    }

    [[noreturn]] static void Fail(const std::string& what, const std::string& how) {
        const std::string why = LastGdalError();
        throw GisError(what + " " + how + (why.empty() ? "" : ": " + why));
    }

    GDALDriver& driver_;
    fs::path folder_;
    bool fidsKept_ = true;
};

void Sync(const fs::path& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    const int failed = fd < 0 || ::fsync(fd) != 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (failed) throw GisError("cannot write " + path.string() + ": " + std::strerror(error));
}

// path with its links followed as far as they lead, made absolute.
fs::path Resolved(fs::path path) {
    std::error_code error;
    for (int i = 0; i < 40 && fs::is_symlink(path, error); ++i) {
        const fs::path to = fs::read_symlink(path, error);
        if (error) break;
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? fs::absolute(path, error) : resolved;
}

std::optional<std::pair<dev_t, ino_t>> IdOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The work folders of exports: ".NAME" + kWorkMark + six characters of
// mkdtemp's. Each is locked (flock on the folder) by its writer while it
// lives, so one that can be locked is a killed writer's.
constexpr char kWorkMark[] = ".gishost-export-";

bool IsWorkFolderName(const std::string& name) {
    const std::size_t mark = name.size() >= 7 ? name.rfind(kWorkMark) : std::string::npos;
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark == 0) return false;
    if (name.size() - mark - std::strlen(kWorkMark) != 6) return false;
    return std::all_of(name.end() - 6, name.end(), [](unsigned char c) { return std::isalnum(c); });
}

// An fd holding the lock on folder, or -1 when another holds it.
int LockFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::close(fd);
    return -1;
}

// Removes the work folders in place whose writers are gone: ours by name,
// owner and kind (no links), and free of their lock.
void ClearStaleWorkFolders(const fs::path& place) {
    std::error_code error;
    for (fs::directory_iterator it(place, error), end; !error && it != end; it.increment(error)) {
        const fs::path folder = it->path();
        struct stat st {};
        if (!IsWorkFolderName(folder.filename().string()) || ::lstat(folder.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const int fd = LockFolder(folder);
        if (fd < 0) continue;
        std::error_code ignored;
        if (IdOf(folder) == std::pair{st.st_dev, st.st_ino}) fs::remove_all(folder, ignored);
        ::close(fd);
    }
}

// A work folder beside the target that is removed unless its files are
// moved out.
class Staging {
public:
    Staging(const fs::path& target, const KeptFiles& keep)
        : into_(target.parent_path().empty() ? "." : target.parent_path()), keep_(keep) {
        ClearStaleWorkFolders(into_);
        // A cleaner may take the new folder between its making and its
        // lock: then it is gone, and another is made.
        for (int attempt = 0; attempt < 10 && lock_ < 0; ++attempt) {
            std::string name = target.filename().string();
            std::string pattern = (into_ / name.insert(0, 1, '.').append(kWorkMark).append("XXXXXX")).string();
            if (!::mkdtemp(pattern.data()))
                throw GisError("cannot write beside " + target.string() + ": " + std::strerror(errno));
            folder_ = pattern;
            lock_ = LockFolder(folder_);
            if (lock_ >= 0 && !fs::exists(folder_)) {
                ::close(lock_);
                lock_ = -1;
            }
        }
        if (lock_ < 0) throw GisError("cannot write beside " + target.string() + ": its work folder keeps going");
    }
    ~Staging() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        ::close(lock_);
    }
    const fs::path& Folder() const { return folder_; }

    // Every file made checked against its place and flushed, then moved
    // beside the target.
    void MoveIntoPlace() {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder_)) files.push_back(entry.path());
        for (const auto& file : files) keep_.CheckTarget((into_ / file.filename()).string(), fs::is_directory(file));
        for (const auto& file : files) Sync(file, fs::is_directory(file));
        for (const auto& file : files) {
            std::error_code error;
            fs::rename(file, into_ / file.filename(), error);
            if (error) throw GisError("cannot write " + (into_ / file.filename()).string() + ": " + error.message());
        }
        Sync(into_, true);
    }

private:
    fs::path into_, folder_;
    const KeptFiles& keep_;
    int lock_ = -1;
};

}  // namespace

KeptFiles::KeptFiles(const std::string& database) {
    const std::string name = Quoted(database);
    std::vector<fs::path> paths{database};
    if (const fs::path resolved = Resolved(database); resolved != fs::path(database)) paths.push_back(resolved);
    for (const auto& path : paths) {
        kept_.push_back({"the database " + name, Resolved(path).string(), IdOf(path)});
        for (const char* side : {"-journal", "-wal", "-shm"}) {
            const fs::path file = path.string() + side;
            kept_.push_back({"the side file " + Quoted(file.string()) + " of the database " + name,
                             Resolved(file).string(), IdOf(file)});
        }
    }
}

std::string KeptFiles::Holds(const std::string& path) const {
    const fs::path resolved = Resolved(path);
    const auto id = IdOf(resolved);
    for (const auto& kept : kept_)
        if (resolved.string() == kept.path || (id && id == kept.id)) return kept.what;
    return "";
}

void KeptFiles::CheckTarget(const std::string& path, bool folder) const {
    if (const std::string what = Holds(path); !what.empty())
        throw GisError(path + " is " + what + "; nothing written (give another file to write to)");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || (folder && S_ISDIR(st.st_mode))) return;
    throw GisError(path + " is " + KindOf(st.st_mode) + ", which an export does not replace; nothing written");
}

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
    const bool oneFile = driver.GetMetadataItem(GDAL_DCAP_MULTIPLE_VECTOR_LAYERS) || layers.size() == 1;
    std::vector<std::string> names;  // one a file written
    if (oneFile)
        names.push_back(target.filename().string());
    else
        for (const auto& layer : layers)
            names.push_back(target.stem().string() + "_" + FileSafe(layer.name) + target.extension().string());
    std::vector<std::string> written;
    for (const auto& name : names) written.push_back(oneFile ? path : (target.parent_path() / name).string());
    for (const auto& file : written) keep.CheckTarget(file, true);  // the format may write a folder
    Staging staging(target, keep);
    Writer writer(driver, staging.Folder());
    if (oneFile) {
        std::vector<const OutLayer*> all;
        for (const auto& layer : layers) all.push_back(&layer);
        writer.File(names[0], all);
    } else {
        for (std::size_t i = 0; i < layers.size(); ++i) writer.File(names[i], {&layers[i]});
    }
    staging.MoveIntoPlace();
    return written;
}

}  // namespace gishost::gis
