/*
 * Reads vector files through GDAL into one host project, with one map per file and one layer per
 * GDAL layer. Each layer keeps its field definitions, values and FIDs beside the converted
 * geometries. ImportGisFiles builds an Importer whose Run reads each path in turn and records
 * every refusal in a shared Problems list. It throws at the end if any was found, or at once on
 * running out of memory or budget, so nothing is imported in part. A byte budget is charged per
 * feature as it is read; it comes from --max-import-mb, or from a quarter of the address-space
 * room when that is less. After all files, the view is fitted to every vertex and the data set is
 * validated.
 */
#include "gis/GisImport.h"

#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <set>

#include "gis/Crs.h"
#include "gis/Formats.h"
#include "gis/Gdal.h"
#include "gis/Geometry.h"
#include "hostmodel/files/Files.h"
#include "hostmodel/json/JsonTree.h"
#include "text/Unicode.h"

namespace gis {

using namespace hostmodel;
namespace {

namespace fs = std::filesystem;

// At most this many problems are listed in the thrown message; any beyond are only counted, so a
// layer refusing millions of features still gives a short message.
constexpr std::size_t kProblemsShown = 20;
// Texts are UTF-8 in the host and on the bus; other bytes are nearly always
// a code page GDAL was not told of.
constexpr char kNotUtf8[] =
    " holds bytes that are not UTF-8; convert the file's texts to UTF-8 (for a shapefile, name its code page in a "
    ".cpg file beside it, e.g. CP1251)";

// What an object holds beside itself, roughly as the host's memory counts
// it; a feature also takes a place in its layer's set of FIDs.
constexpr std::uint64_t kFeatureOverhead = 64;

// What stops the import, in the order found: the first ones kept, the rest
// counted (a layer that never ends may refuse every feature).
class Problems {
public:
    // Problems past kProblemsShown are counted in more_ rather than kept: e.g. 25 problems keep 20
    // strings and set more_ to 5, shown as "and 5 more".
    void Add(std::string problem) {
        if (list_.size() < kProblemsShown)
            list_.push_back(std::move(problem));
        else
            ++more_;
    }
    // more_ only grows once list_ is full, so list_ alone tells whether anything was added.
    bool Any() const { return !list_.empty(); }
    // Every caller in this file adds a problem before calling this, so the message always lists at
    // least one, each on its own indented line.
    [[noreturn]] void Throw() const {
        std::string text = "nothing imported:";
        for (const auto& problem : list_) text += "\n  " + problem;
        if (more_ > 0) text += "\n  and " + std::to_string(more_) + " more";
        throw GisError(text);
    }

private:
    std::vector<std::string> list_;
    // Problems dropped once list_ already held kProblemsShown.
    std::size_t more_ = 0;
};

// A quarter of what an address-space limit (ulimit -v) leaves the process,
// or nothing without one: GDAL does not survive an allocation that fails,
// so the import stops well before one would.
std::optional<std::uint64_t> AddressRoom() {
    rlimit limit{};
    // No limit, or one that cannot be read, means no cap from here; the budget then stays at
    // --max-import-mb.
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::uint64_t pages = 0;
    // The first number in /proc/self/statm is the process's total size in pages; if the file
    // cannot be opened or parsed, pages stays 0 and the whole limit counts as room.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%" SCNu64, &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    // E.g. 50,000 pages of 4096 bytes is 204,800,000 bytes used; under a 1 GiB limit the room is
    // (1,073,741,824 − 204,800,000) / 4 ≈ 217 MB.
    const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // A process already at or past its limit gets 0, so the first feature charged goes over the
    // budget.
    return limit.rlim_cur > used ? (limit.rlim_cur - used) / 4 : 0;
}

// Counts the variant itself plus the heap bytes of the text, bytes or date text it holds; numbers,
// Null and Unset count only sizeof(Attribute).
std::uint64_t SizeOf(const Attribute& value) {
    std::uint64_t size = sizeof(Attribute);
    if (const auto* text = std::get_if<std::string>(&value)) size += text->size();
    if (const auto* bytes = std::get_if<Bytes>(&value)) size += bytes->size();
    if (const auto* time = std::get_if<DateTime>(&value)) size += time->text.size();
    return size;
}

// An estimate: the object, its fixed overhead, its ID and texts, each shape and part header, each
// vertex, and each attribute; vectors are counted by size, not by capacity.
std::uint64_t SizeOf(const MapObject& o) {
    std::uint64_t size = sizeof(MapObject) + kFeatureOverhead + o.id.size() + o.text1.size() + o.text2.size();
    for (const auto& shape : o.shapes) {
        size += sizeof(Shape);
        for (const auto& part : shape.parts) size += sizeof(Part) + part.vertices.size() * sizeof(Vertex);
    }
    for (const auto& value : o.attributes) size += SizeOf(value);
    return size;
}

// A little-endian or big-endian word of a file's header; unset when the
// file (base.ext or base.EXT) is missing or short.
std::optional<std::uint32_t> HeaderWord(const std::string& base, std::string ext, int at, bool bigEndian) {
    // The lower-case extension is tried first; only if that open fails is the upper-case one
    // (base.SHX) tried, for file systems that tell case apart.
    VSILFILE* file = VSIFOpenL((base + "." + ext).c_str(), "rb");
    if (!file) {
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
        file = VSIFOpenL((base + "." + ext).c_str(), "rb");
    }
    if (!file) return std::nullopt;
    unsigned char b[4] = {};
    // A failed seek or a file shorter than at + 4 bytes gives unset, not a partial word.
    const bool read = VSIFSeekL(file, at, SEEK_SET) == 0 && VSIFReadL(b, 1, 4, file) == 4;
    VSIFCloseL(file);
    if (!read) return std::nullopt;
    // Big-endian puts b[0] highest: e.g. bytes 00 00 01 F4 read big-endian give 500.
    return bigEndian ? std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]
                     : std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
}

// A shapefile's record counts as its headers give them: the .shx's (one a
// shape; its length is in 16-bit words, a 100-byte header and 8 bytes a
// record) and the .dbf's (one a row, deleted rows included). GDAL reads as
// many features as the fewer, and says so only at debug level.
struct ShapefileCounts {
    std::uint64_t shapes = 0, rows = 0;
};
std::optional<ShapefileCounts> CountsOf(const std::string& base) {
    // Offset 24 of a .shx holds its file length in 16-bit words, big-endian; offset 4 of a .dbf
    // holds its record count, little-endian.
    const auto words = HeaderWord(base, "shx", 24, true);
    const auto rows = HeaderWord(base, "dbf", 4, false);
    // Below 50 words the file would be shorter than its own 100-byte header, and the subtraction
    // below would wrap.
    if (!words || !rows || *words < 50) return std::nullopt;
    // E.g. 90 words are 180 bytes, and (180 − 100) / 8 gives 10 shapes.
    return ShapefileCounts{(std::uint64_t{*words} * 2 - 100) / 8, *rows};
}

// List types, and any other OGR type not named here, map to no host type; Fields then refuses that
// field.
std::optional<FieldType> TypeOf(OGRFieldType type) {
    switch (type) {
        case OFTInteger:
            return FieldType::kInteger;
        case OFTInteger64:
            return FieldType::kInteger64;
        case OFTReal:
            return FieldType::kReal;
        case OFTString:
            return FieldType::kString;
        case OFTDate:
            return FieldType::kDate;
        case OFTTime:
            return FieldType::kTime;
        case OFTDateTime:
            return FieldType::kDateTime;
        case OFTBinary:
            return FieldType::kBinary;
        default:
            return std::nullopt;  // the list types
    }
}

// Subtypes the host does not name fall back to none; unlike types, they never refuse a field.
FieldSubtype SubtypeOf(OGRFieldSubType subtype) {
    switch (subtype) {
        case OFSTBoolean:
            return FieldSubtype::kBoolean;
        case OFSTInt16:
            return FieldSubtype::kInt16;
        case OFSTFloat32:
            return FieldSubtype::kFloat32;
        case OFSTJSON:
            return FieldSubtype::kJson;
        case OFSTUUID:
            return FieldSubtype::kUuid;
        default:
            return FieldSubtype::kNone;
    }
}

bool IsNumeric(FieldType type) {
    return type == FieldType::kInteger || type == FieldType::kInteger64 || type == FieldType::kReal;
}

// Checked in this order: a field never set gives Unset, one set to null gives Null, and only then
// is the value read.
Attribute ValueOf(OGRFeature& feature, int i, FieldType type) {
    if (!feature.IsFieldSet(i)) return Unset{};
    if (feature.IsFieldNull(i)) return Null{};
    switch (type) {
        case FieldType::kInteger:
        case FieldType::kInteger64:
            // Both integer widths are read as 64-bit, so the value is the same whatever the stored
            // width.
            return static_cast<std::int64_t>(feature.GetFieldAsInteger64(i));
        case FieldType::kReal:
            return feature.GetFieldAsDouble(i);
        case FieldType::kString:
            return std::string(feature.GetFieldAsString(i));
        case FieldType::kBinary: {
            int size = 0;
            const GByte* bytes = feature.GetFieldAsBinary(i, &size);
            return Bytes(bytes, bytes + size);
        }
        default:
            // Date, Time and DateTime end up here and keep GDAL's text form of the value rather
            // than parsed parts.
            return DateTime{feature.GetFieldAsString(i)};
    }
}

class Importer {
public:
    // maxMb << 20 turns megabytes into bytes (512 → 536,870,912); a given --source-crs is parsed
    // once here and then takes precedence over every layer's stated CRS.
    explicit Importer(const ImportOptions& options) : options_(options), budget_(options.maxMb << 20) {
        if (!options.sourceCrs.empty()) givenCrs_ = CrsFromText(options.sourceCrs);
        // The budget is the smaller of the option and AddressRoom; budgetWhy_ records that the
        // process limit set it, so that Account's message can say so.
        if (const auto room = AddressRoom(); room && *room < budget_) {
            budget_ = *room;
            budgetWhy_ = ", all that its memory limit (ulimit -v) leaves";
        }
    }

    // Every path is read before deciding, so refusals from all files are reported together; the
    // field-name options are checked only afterwards, since found_ fills as layers are read.
    ImportResult Run(const std::vector<std::string>& paths) {
        project_ = &result_.data.AddProject("Импорт");
        for (const auto& path : paths) File(path);
        CheckFieldNames(options_.textFields, "--text-fields");
        CheckFieldNames(options_.numberFields, "--number-fields");
        // Finish runs only when no file, layer, feature or option was refused.
        if (problems_.Any()) problems_.Throw();
        Finish();
        return std::move(result_);
    }

private:
    // Whatever stops the reading of a file is said with the file, and the
    // layer and feature when there was one.
    void File(const std::string& path) {
        // place_ and featuresRead_ feed Place(), so a failure escaping Read names this file;
        // ReadLayer and Features narrow them as reading goes on.
        place_ = path;
        featuresRead_ = -1;
        try {
            Read(path);
        } catch (const GisError&) {
            // A GisError passes on unchanged rather than being prefixed with the place.
            throw;
        } catch (const std::bad_alloc&) {
            // Running out of memory abandons the whole import, not just this file.
            OutOfMemory();
        } catch (const std::exception& e) {
            // Any other exception stops the import at once, with its place prefixed and every
            // problem found so far listed with it.
            problems_.Add(Place() + ": " + e.what());
            problems_.Throw();
        }
    }

    std::string Place() const {
        // E.g. a place of `a.shp: layer "a"` with 1200 features read gives `a.shp: layer "a" after
        // 1200 features`; at -1 only the place is given.
        return featuresRead_ < 0 ? place_ : place_ + " after " + std::to_string(featuresRead_) + " features";
    }

    // What was read is let go first, so the message has room.
    [[noreturn]] void OutOfMemory() {
        // Clearing the result frees the maps read so far before the message strings are built.
        result_ = {};
        problems_.Add(Place() + ": out of memory; the host holds less than --max-import-mb " +
                      std::to_string(options_.maxMb) + " allows here");
        problems_.Throw();
    }

    void Read(const std::string& path) {
        std::error_code error;
        // A missing path is recorded, and the remaining paths are still read.
        if (!fs::exists(path, error)) {
            problems_.Add(path + ": no such file");
            return;
        }
        // Clearing GDAL's last error first lets the checks after Open see only errors from opening
        // this file.
        ClearGdalError();
        GDALDatasetUniquePtr ds(
            GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, OpenOptions(path).List()));
        // A failed Open with no GDAL error, but a driver that recognises the path, is taken as a
        // file with no layers; any other failure gives GDAL's reason when there is one.
        if (!ds) {
            const std::string why = LastGdalError();
            // A format GDAL knows, opened without complaint: a file of no layers (an empty GeoPackage).
            if (why.empty() && GDALIdentifyDriverEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr))
                problems_.Add(path + ": holds no layers");
            else
                problems_.Add(path + ": not a vector file GDAL can read" + (why.empty() ? "" : " (" + why + ")"));
            return;
        }
        if (ds->GetLayerCount() == 0) {
            problems_.Add(path + ": holds no layers");
            return;
        }
        // An error GDAL logged while opening refuses the file even though Open returned a dataset,
        // and before any map is added.
        if (const std::string error = LastGdalError(); !error.empty()) {
            problems_.Add(path + ": GDAL reported an error opening it: " + error);
            return;
        }
        // The map is named after the file's stem, e.g. "roads" for /data/roads.shp.
        const std::string mapName = fs::path(path).stem().string();
        Map& map = project_->AddMap(mapName);
        map.source = MapSource{path, ds->GetDriver()->GetDescription(), "", std::nullopt};
        // Adds an entry for the map just added, found by its index among project 0's maps.
        result_.data.AddEntry(0, static_cast<std::int32_t>(project_->maps.size() - 1), true);
        std::optional<SourceCrs> mapCrs;
        // The file's summary note is later inserted at this index, ahead of the notes its layers
        // add meanwhile.
        const std::size_t noteAt = result_.notes.size();
        // CheckCount needs both of these to find and compare a shapefile's header counts.
        shapefile_ = std::string(ds->GetDriver()->GetDescription()) == "ESRI Shapefile";
        dataset_ = ds->GetDescription();
        // Attribute tables beside geometries are kept, so that an export
        // gives the file back whole; a file of nothing else has nothing to
        // convert, and its coordinates are most likely in columns.
        bool geometries = false;
        // Every layer is read even after one is refused, so all problems are found; |= records
        // whether any layer had a geometry column.
        for (OGRLayer* layer : ds->GetLayers()) geometries |= ReadLayer(path, map, *layer, mapCrs);
        // ReadLayer and Features narrowed the place; it is reset to the file for the messages that
        // follow.
        place_ = path;
        featuresRead_ = -1;
        // A file with no geometry column anywhere is refused with advice, unless a problem is
        // already recorded from this file or an earlier one.
        if (!geometries && !problems_.Any()) {
            OGRLayer& first = *ds->GetLayer(0);
            problems_.Add(path + (ds->GetLayerCount() == 1 ? ": layer " + Quoted(first.GetName()) + " has no"
                                                           : ": none of its layers has a") +
                          " geometry column, so there is nothing to convert; " +
                          NoGeometryAdvice(ds->GetDriver()->GetDescription(), *first.GetLayerDefn()));
            return;
        }
        // mapCrs was set by the first layer whose CRS was accepted; the map keeps it as WKT2
        // together with its false easting.
        if (mapCrs) {
            char* wkt = nullptr;
            mapCrs->srs.exportToWkt(&wkt, std::array<const char*, 2>{"FORMAT=WKT2_2019", nullptr}.data());
            map.source->crsWkt = wkt ? wkt : "";
            // exportToWkt allocates the text through CPL, so it is copied into the map first and
            // then released with CPLFree.
            CPLFree(wkt);
            map.source->falseEasting = mapCrs->falseEasting;
            NoteAt(noteAt, path + ": map " + Quoted(mapName) + " in " + Describe(mapCrs->srs) + "; axial meridian " +
                               Number(mapCrs->centralMeridian) + ": type " + Number(mapCrs->centralMeridian) +
                               " in the tool");
            // Distinct meridians across all files are gathered for Finish's warning.
            meridians_.insert(mapCrs->centralMeridian);
        } else {
            NoteAt(noteAt, path + ": map " + Quoted(mapName) + " has no geometries");
        }
    }

    // A CSV's geometry column is its geometry, not also a field.
    static CPLStringList OpenOptions(const std::string& path) {
        CPLStringList options;
        // The driver is identified before opening only to choose this option; other formats are
        // opened with no options.
        GDALDriverH driver = GDALIdentifyDriverEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr);
        if (driver && std::string(GDALGetDriverShortName(driver)) == "CSV")
            options.SetNameValue("KEEP_GEOM_COLUMNS", "NO");
        return options;
    }

    // The layer's CRS checked, and the same for every layer of its file.
    std::optional<SourceCrs> CrsOf(const std::string& where, OGRLayer& layer, std::optional<SourceCrs>& mapCrs) {
        const OGRSpatialReference* stated = StatedCrs(layer.GetSpatialRef());
        // A CRS the layer states and a --source-crs that was given must agree; a conflict refuses
        // this layer.
        if (givenCrs_ && stated) {
            if (const std::string conflict = StatedCrsConflict(*stated, *givenCrs_, options_.sourceCrs);
                !conflict.empty()) {
                problems_.Add(where + ": " + conflict);
                return std::nullopt;
            }
        }
        // When both exist and agree, the given CRS is the one used.
        const OGRSpatialReference* srs = givenCrs_ ? &*givenCrs_ : stated;
        if (!srs) {
            problems_.Add(where + ": has no CRS; give the file's with --source-crs (e.g. EPSG:2536, SK-42 3° zone 20)");
            return std::nullopt;
        }
        try {
            SourceCrs crs = CheckSourceCrs(*srs);
            // The first accepted layer's CRS becomes the file's; each later layer must be the
            // same, so a file holding one layer in another zone is refused.
            if (mapCrs && !mapCrs->srs.IsSame(&crs.srs)) {
                problems_.Add(where + ": its CRS " + Describe(crs.srs) + " differs from its file's other layers' (" +
                              Describe(mapCrs->srs) + "); a map has one");
                return std::nullopt;
            }
            if (!mapCrs) mapCrs = crs;
            // A datum note, when there is one, is added for each layer rather than once per file.
            if (const std::string note = DatumNote(crs); !note.empty()) Note(where + ": " + note);
            return crs;
        } catch (const GisError& e) {
            problems_.Add(where + ": " + e.what());
            return std::nullopt;
        }
    }

    // Whether the layer has a geometry column (or is refused: said already).
    bool ReadLayer(const std::string& path, Map& map, OGRLayer& source, std::optional<SourceCrs>& mapCrs) {
        const std::string name = source.GetName();
        const std::string where = path + ": layer " + Quoted(name);
        // From here a failure names the layer; -1 says that no feature is being read yet.
        place_ = where;
        featuresRead_ = -1;
        if (!text::IsUtf8(name)) {
            problems_.Add(where + ": its name" + kNotUtf8);
            // Returning true after a refusal keeps Read from also reporting the file as having no
            // geometry column.
            return true;
        }
        // Clearing first lets an error raised only while building the layer's definition be
        // caught.
        ClearGdalError();
        OGRFeatureDefn& defn = *source.GetLayerDefn();
        if (const std::string error = LastGdalError(); !error.empty()) {  // a VRT's source that cannot be read
            problems_.Add(where + ": GDAL reported an error reading it: " + error);
            return true;
        }
        // The host keeps one geometry column per layer; a layer with more is refused.
        if (defn.GetGeomFieldCount() > 1) {
            problems_.Add(where + ": has " + std::to_string(defn.GetGeomFieldCount()) +
                          " geometry columns; the host keeps one");
            return true;
        }
        std::optional<SourceCrs> crs;
        // A layer with a geometry column needs an accepted CRS; one without a geometry column goes
        // on without a CRS, as attributes only.
        if (defn.GetGeomFieldCount() == 1 && !(crs = CrsOf(where, source, mapCrs))) return true;
        // The layer's ID joins the map and layer names, e.g. "roads/roads"; two files with the
        // same stem give the same IDs, which layerIds_ catches while reading still goes on.
        auto& layer = map.AddLayer(map.name + "/" + name, name);
        if (!layerIds_.insert(layer.id).second)
            problems_.Add(where + ": its ID " + Quoted(layer.id) + " is taken by a layer of another file of that name");
        // GDAL's geometry type is kept as its raw number, together with the layer's name.
        layer.gis = GisLayer{name, static_cast<std::uint32_t>(defn.GetGeomType()), {}};
        // A layer with a field the host cannot keep is refused before any feature is read.
        if (!Fields(where, defn, *layer.gis)) return true;
        const Feeds feeds = FeedsOf(where, *layer.gis);
        // Features come after the fields and feeds are set, because Object reads both.
        Features(where, source, layer, feeds, crs);
        Note("  layer " + Quoted(name) + ": " + std::to_string(layer.objects.size()) + " objects" +
             (crs ? "; " : " of attributes only (no geometry column); ") + FeedsText(*layer.gis, feeds));
        // Only a layer with a geometry column counts toward the file having geometries.
        return crs.has_value();
    }

    // Each field is checked rather than stopping at the first bad one, so one message lists them
    // all; the kept list matches GDAL's field indices only when every field is kept, the one case
    // in which reading goes on.
    bool Fields(const std::string& where, OGRFeatureDefn& defn, GisLayer& gis) {
        bool ok = true;
        for (int i = 0; i < defn.GetFieldCount(); ++i) {
            const OGRFieldDefn& f = *defn.GetFieldDefn(i);
            const auto type = TypeOf(f.GetType());
            if (!text::IsUtf8(f.GetNameRef())) {
                // A name that is not UTF-8 cannot be shown, so the field is named by its 1-based
                // position.
                problems_.Add(where + ": the name of field " + std::to_string(i + 1) + kNotUtf8);
                ok = false;
                continue;
            }
            if (!type) {
                problems_.Add(where + ": field " + Quoted(f.GetNameRef()) + " is a " +
                              OGRFieldDefn::GetFieldTypeName(f.GetType()) + ", which the host cannot keep");
                ok = false;
                continue;
            }
            gis.fields.push_back(FieldDef{f.GetNameRef(), *type, SubtypeOf(f.GetSubType()), f.GetWidth(),
                                          f.GetPrecision(), f.IsNullable() != 0});
        }
        return ok;
    }

    // Each field is classed as text, number or other; DefaultFeeds takes the first two of each
    // class, and then any --text-fields or --number-fields replace them.
    Feeds FeedsOf(const std::string& where, const GisLayer& gis) {
        std::vector<FeedKind> kinds;
        for (const FieldDef& f : gis.fields)
            kinds.push_back(f.type == FieldType::kString ? FeedKind::kText
                            : IsNumeric(f.type)           ? FeedKind::kNumber
                                                          : FeedKind::kOther);
        Feeds feeds = DefaultFeeds(kinds);
        // Any field type may feed Text1 and Text2, but only numeric fields may feed Number1 and
        // Number2.
        auto anyField = [](const FieldDef&) { return true; };
        auto isNumber = [](const FieldDef& f) { return IsNumeric(f.type); };
        Choose(where, gis, options_.textFields, feeds.text, anyField, "Text");
        Choose(where, gis, options_.numberFields, feeds.number, isNumber, "Number");
        return feeds;
    }

    // The named fields, which must Fit, in place of the default ones.
    template <typename Fits>
    void Choose(const std::string& where, const GisLayer& gis, const std::optional<std::vector<std::string>>& names,
                int (&slots)[2], Fits fits, const char* property) {
        const auto& fields = gis.fields;
        // Without the option the defaults stand; with it, both slots are cleared first, so naming
        // a single field leaves the second slot empty.
        if (!names) return;
        slots[0] = slots[1] = -1;
        // Only the first two names are used here; later ones still count in CheckFieldNames.
        for (std::size_t n = 0; n < names->size() && n < 2; ++n) {
            const auto& name = (*names)[n];
            auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.name == name; });
            // An empty name, or one this layer lacks, leaves its slot empty; CheckFieldNames later
            // refuses a name that no layer had.
            if (name.empty() || it == fields.end()) continue;
            // The name is recorded as found even when its type does not fit, so it is not also
            // reported as missing.
            found_.insert(name);
            // E.g. a text field named second in --number-fields gives "Number2 needs a numeric
            // field"; with anyField, Text never fails here.
            if (!fits(*it)) {
                problems_.Add(where + ": field " + Quoted(name) + " is a " + std::string(Name(it->type)) + "; " +
                              property + std::to_string(n + 1) + " needs a numeric field");
                continue;
            }
            slots[n] = static_cast<int>(it - fields.begin());
        }
    }

    // Run calls this after all files have been read, since a name need only exist in some layer.
    void CheckFieldNames(const std::optional<std::vector<std::string>>& names, const char* option) {
        if (!names) return;
        for (const auto& name : *names)
            if (!name.empty() && !found_.count(name))
                problems_.Add(std::string(option) + ": no layer has a field " + Quoted(name));
    }

    // E.g. "Text1 ← name, Text2 ← none, Number1 ← height, Number2 ← none".
    static std::string FeedsText(const GisLayer& gis, const Feeds& feeds) {
        auto field = [&](int i) { return i < 0 ? std::string("none") : gis.fields[i].name; };
        return "Text1 ← " + field(feeds.text[0]) + ", Text2 ← " + field(feeds.text[1]) + ", Number1 ← " +
               field(feeds.number[0]) + ", Number2 ← " + field(feeds.number[1]);
    }

    // Vertices in the series' domain about the layer's meridian, or none
    // without a geometry column.
    void Features(const std::string& where, OGRLayer& source, Layer& layer, const Feeds& feeds,
                  const std::optional<SourceCrs>& crs) {
        // With a CRS, the reader gets that CRS's false easting and meridian; without one it is
        // given 0.
        GeometryReader geometry = crs ? GeometryReader(crs->falseEasting, crs->centralMeridian, inexact_)
                                      : GeometryReader(0.0, inexact_);
        std::set<std::int64_t> fids;
        std::int64_t ordinal = 0;
        source.ResetReading();
        ClearGdalError();
        featuresRead_ = 0;
        for (auto& feature : source) {
            // A feature without a FID takes its 0-based ordinal, so the first gets 0 and the third
            // 2; the set below refuses an ordinal that matches a real FID already seen.
            const std::int64_t fid = feature->GetFID() == OGRNullFID ? ordinal : feature->GetFID();
            // The feature is counted before anything can throw, so Place reports it.
            featuresRead_ = ++ordinal;
            const std::string at = where + ": feature " + std::to_string(fid);
            // The overhead is charged before any check, so a layer that refuses every feature
            // still runs into the budget.
            Account(at, kFeatureOverhead);
            if (!fids.insert(fid).second) {
                problems_.Add(at + ": its FID is given twice, so two objects would get the ID " +
                              Quoted(layer.id + "." + std::to_string(fid)));
                continue;
            }
            // The object is built in full before the UTF-8 check, because the check reads its
            // string values.
            MapObject object = Object(*feature, layer, fid, feeds);
            if (const auto field = NotUtf8(object, *layer.gis)) {
                problems_.Add(at + ": field " + Quoted(*field) + kNotUtf8);
                continue;
            }
            // A feature without a geometry is kept with no shapes.
            if (const OGRGeometry* g = feature->GetGeometryRef()) {
                object.geometryType = static_cast<std::uint32_t>(g->getGeometryType());
                if (auto refusal = geometry.Read(*g, object)) {
                    // An unsupported geometry is left out only when asked; the note that records
                    // it is charged to the budget too.
                    if (refusal->unsupported && options_.skipUnsupported) {
                        Note(at + " left out: " + refusal->why);
                        Account(at, result_.notes.back().size());
                        continue;
                    }
                    problems_.Add(at + ": " + refusal->why);
                    continue;
                }
            }
            // The overhead was charged already, so only the rest of the object's size is added
            // here.
            Account(at, SizeOf(object) - kFeatureOverhead);
            layer.objects.push_back(std::move(object));
        }
        // Errors GDAL raises while iterating are not thrown, so the last one is checked once the
        // loop ends.
        if (const std::string error = LastGdalError(); !error.empty())
            problems_.Add(where + ": reading stopped: " + error);
        CheckCount(where, source, ordinal);
    }

    // Past the limit the reading stops at once: what a file holds need not end.
    void Account(const std::string& at, std::uint64_t bytes) {
        // used_ totals every file read so far, not only the current layer.
        used_ += bytes;
        // E.g. with a 512 MB budget, the charge that lifts used_ past 536,870,912 bytes throws at
        // once.
        if (used_ <= budget_) return;
        problems_.Add(at + ": the files take more than " + std::to_string(budget_ >> 20) + " MB in the host" +
                      (budgetWhy_.empty() ? "; give a larger --max-import-mb if they are meant to"
                                          : budgetWhy_ + "; raise that limit if they are meant to"));
        problems_.Throw();
    }

    // Features GDAL passed over without an error: a shapefile whose .dbf
    // and .shp differ in their counts, a layer that says it holds more.
    void CheckCount(const std::string& where, OGRLayer& source, std::int64_t read) {
        // For a shapefile the two header counts are compared in place of the driver's feature
        // count.
        if (shapefile_) {
            const auto counts = CountsOf(ShapefileBase(source.GetName()));
            // When either header cannot be read, the check is skipped.
            if (counts && counts->shapes != counts->rows)
                problems_.Add(where + ": its .shp holds " + std::to_string(counts->shapes) + " shapes but its .dbf " +
                              std::to_string(counts->rows) +
                              " records, so features would be lost; the file is damaged");
            return;  // its count includes deleted records, which are rightly passed over
        }
        if (!source.TestCapability(OLCFastFeatureCount)) return;  // counting may cost as much as reading
        // FALSE asks GDAL not to count by reading; a result of -1 means it could not say, and the
        // check is skipped.
        const GIntBig count = source.GetFeatureCount(FALSE);
        if (count >= 0 && count != read)
            problems_.Add(where + ": " + std::to_string(read) + " features could be read of the " +
                          std::to_string(count) + " it says it holds; the file is damaged");
    }

    // The layer's files without their extension: GDAL opens a shapefile or a
    // folder of them.
    std::string ShapefileBase(const std::string& layer) const {
        VSIStatBufL stat;
        // When the dataset is a folder, each layer's files are named after the layer inside it;
        // otherwise it is the one shapefile's path without its extension.
        if (VSIStatL(dataset_.c_str(), &stat) == 0 && VSI_ISDIR(stat.st_mode))
            return CPLFormFilename(dataset_.c_str(), layer.c_str(), nullptr);
        const std::string folder = CPLGetPath(dataset_.c_str()), name = CPLGetBasename(dataset_.c_str());
        return CPLFormFilename(folder.c_str(), name.c_str(), nullptr);
    }

    // The first string field whose value is not UTF-8.
    static std::optional<std::string> NotUtf8(const MapObject& object, const GisLayer& gis) {
        // Attribute i pairs with field i, since Object builds one attribute per field, in order.
        for (std::size_t i = 0; i < object.attributes.size(); ++i)
            if (const auto* text = std::get_if<std::string>(&object.attributes[i]); text && !text::IsUtf8(*text))
                return gis.fields[i].name;
        return std::nullopt;
    }

    MapObject Object(OGRFeature& feature, const Layer& layer, std::int64_t fid, const Feeds& feeds) {
        MapObject object;
        // The ID joins the layer ID, "." and the FID, e.g. "roads/roads.17".
        object.id = layer.id + "." + std::to_string(fid);
        // Only a real FID is stored; an ordinal is used in the ID alone.
        if (feature.GetFID() != OGRNullFID) object.fid = fid;
        const auto& fields = layer.gis->fields;
        object.attributes.reserve(fields.size());
        for (int i = 0; i < static_cast<int>(fields.size()); ++i)
            object.attributes.push_back(ValueOf(feature, i, fields[i].type));
        // Feed indices are GDAL field indices, which match the layer's fields here; an unset, null
        // or absent feed gives an empty text or 0.
        auto text = [&](int i) { return i >= 0 && feature.IsFieldSetAndNotNull(i) ? feature.GetFieldAsString(i) : ""; };
        auto number = [&](int i) {
            return i >= 0 && feature.IsFieldSetAndNotNull(i) ? feature.GetFieldAsDouble(i) : 0;
        };
        object.text1 = text(feeds.text[0]);
        object.text2 = text(feeds.text[1]);
        object.number1 = number(feeds.number[0]);
        object.number2 = number(feeds.number[1]);
        return object;
    }

    void Finish() {
        // More than one distinct meridian among the maps adds a single warning.
        if (meridians_.size() > 1)
            Note("the maps have different axial meridians: convert each with its own (select or hide maps)");
        if (inexact_ > 0)
            Note(std::to_string(inexact_) +
                 " vertices lie so far from the zone's origin that an export to the source CRS gives them back only "
                 "to the last bit");
        // The view is fitted before Validate, so Validate sees the finished data set.
        result_.data.view = FittedView(result_.data);
        Validate(result_.data);
    }

    // The map window on all vertices, with a margin.
    static View FittedView(const Dataset& data) {
        // Starting at ±infinity lets the first vertex set every bound.
        double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
        for (const auto& map : data.projects[0].maps)
            for (const auto& layer : map.layers)
                for (const auto& object : layer.objects)
                    for (const auto& shape : object.shapes)
                        for (const auto& part : shape.parts)
                            for (const auto& v : part.vertices) {
                                minX = std::min(minX, v.X), maxX = std::max(maxX, v.X);
                                minY = std::min(minY, v.Y), maxY = std::max(maxY, v.Y);
                            }
        View view;
        // With no vertices minX stays above maxX, and the default view is returned.
        if (!(minX <= maxX)) return view;
        // The window's size comes from a default View; the Y extent is set against its width and
        // the X extent against its height.
        const double width = view.right - view.left, height = view.bottom - view.top;
        // The larger ratio fits both extents, with a floor of 1e-3 and a 10% margin: e.g. a Y
        // extent of 2000 and an X extent of 1000 in a 1000 by 500 window give max(2, 2) × 1.1 =
        // 2.2.
        view.scale = std::max({(maxY - minY) / width, (maxX - minX) / height, 1e-3}) * 1.1;
        // The origin is the data's centre shifted by half the window's height in X and half its
        // width in Y, both scaled to data units.
        view.originX = (minX + maxX) / 2 + height / 2 * view.scale;
        view.originY = (minY + maxY) / 2 - width / 2 * view.scale;
        return view;
    }

    void Note(std::string line) { result_.notes.push_back(std::move(line)); }
    // Inserting at an index taken earlier places a file's summary before the notes its layers
    // added since.
    void NoteAt(std::size_t at, std::string line) {
        result_.notes.insert(result_.notes.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    }

    // Held by reference, so the options must outlive the Importer, as they do within
    // ImportGisFiles.
    const ImportOptions& options_;
    std::optional<OGRSpatialReference> givenCrs_;
    ImportResult result_;
    Project* project_ = nullptr;
    Problems problems_;
    // layerIds_ catches IDs repeated across files; found_ holds the option field names seen in any
    // layer.
    std::set<std::string> layerIds_, found_;
    std::set<double> meridians_;
    // Passed to each GeometryReader; Finish notes the total when it is above zero.
    std::size_t inexact_ = 0;
    std::uint64_t budget_;            // bytes
    std::string budgetWhy_;           // when it is less than --max-import-mb
    std::uint64_t used_ = 0;          // bytes, as SizeOf counts them
    std::string place_;               // the file or layer being read
    std::int64_t featuresRead_ = -1;  // of its layer; -1 before its features
    bool shapefile_ = false;
    std::string dataset_;  // GDAL's name of the file being read
};

}  // namespace

ImportResult ImportGisFiles(const std::vector<std::string>& paths, const ImportOptions& options) {
    // UseGdal is called before the Importer touches GDAL, and each call builds a fresh Importer.
    UseGdal();
    return Importer(options).Run(paths);
}

// Takes the first two text fields and the first two numeric fields by index: e.g. kinds {number,
// text, other, text, text} give text {1, 3} and number {0}, with the second number slot left as
// Feeds starts it.
Feeds DefaultFeeds(const std::vector<FeedKind>& kinds) {
    Feeds feeds;
    int texts = 0, numbers = 0;
    for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
        if (kinds[i] == FeedKind::kText && texts < 2) feeds.text[texts++] = i;
        if (kinds[i] == FeedKind::kNumber && numbers < 2) feeds.number[numbers++] = i;
    }
    return feeds;
}

bool IsHostJson(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Only a .json extension, in any letter case, can be the host's JSON.
    if (extension != ".json") return false;
    try {
        const json::Tree tree(ReadWholeFile(path));
        // A JSON object with a "type" member is taken as not the host's.
        return !(tree.Root().IsObject() && tree.Root().Find("type"));
    } catch (const std::exception&) {
        return true;  // the host's reader says what is wrong with it
    }
}

}  // namespace gis
