#include "convert/Convert.h"
#include "convert/CoordinateList.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "geodesy/Domain.h"
#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/Domain.h"
#include "gis/Formats.h"
#include "gis/Gdal.h"
#include "gis/Geometry.h"
#include "gis/Msk74Move.h"
#include "gis/PostgisCrs.h"
#include "gis/Sql.h"
#include "gis/Staging.h"
#include "text/NumberText.h"
#include "text/Unicode.h"

namespace convert {
namespace {

namespace fs = std::filesystem;
using gis::GisError;
using gis::Quoted;

constexpr char kWorkMark[] = ".msk74-convert-";
// Features handed to the converting threads at a time: enough to pay for a
// thread's start, few enough to stay in the cache and keep memory flat
// (larger batches cost page faults each time as the heap is trimmed).
constexpr std::size_t kBatchFeatures = 1024;
constexpr std::size_t kBatchVertices = 16384;
constexpr char kNotUtf8[] =
    " holds bytes that are not UTF-8; convert the source's texts to UTF-8 (for a shapefile, name its code page in a "
    ".cpg file beside it, e.g. CP1251)";

bool IsPg(const std::string& name) { return gis::Lower(name.substr(0, 3)) == "pg:"; }

// A connection string as messages show it: without its password.
std::string Shown(const std::string& name) {
    if (!IsPg(name)) return name;
    static const std::regex password(R"(password\s*=\s*('([^'\\]|\\.)*'|\S+))", std::regex::icase);
    return std::regex_replace(name, password, "password=…");
}

// The first column of a statement's first row, "" for none or null.
std::string TextOf(GDALDataset& ds, const std::string& sql) {
    std::string text;
    if (OGRLayer* row = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr)) {
        if (OGRFeatureUniquePtr f{row->GetNextFeature()}; f && f->IsFieldSetAndNotNull(0))
            text = f->GetFieldAsString(0);
        ds.ReleaseResultSet(row);
    }
    return text;
}

// Which PostgreSQL database a connection reached, whatever its string
// said: the database, the server's port and start; "" for other sources.
std::string DatabaseOf(GDALDataset& ds) {
    if (std::string(ds.GetDriverName()) != "PostgreSQL") return "";
    return TextOf(ds,
                  "SELECT current_database() || '|' || COALESCE(inet_server_port(), 0) || '|' || "
                  "pg_postmaster_start_time()");
}

// The schema unqualified table names go to on a PostgreSQL connection.
std::string SchemaOf(GDALDataset& ds) {
    const std::string schema = TextOf(ds, "SELECT current_schema()");
    return schema.empty() ? "public" : schema;
}

// The first name of a search_path's text ("msk, public", "\"My\", public"),
// as PostgreSQL takes it: folded to lower case unless quoted.
std::string FirstOfPath(const std::string& path) {
    const std::size_t start = path.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    if (path[start] != '"') return gis::Lower(path.substr(start, path.find_first_of(", ", start) - start));
    std::string name;
    for (std::size_t i = start + 1; i < path.size(); ++i) {
        if (path[i] == '"' && (i + 1 == path.size() || path[i + 1] != '"')) break;
        name += path[i];
        if (path[i] == '"') ++i;
    }
    return name;
}

// The schema a PG target's new tables go to: -lco SCHEMA's, else the first
// of the connection's search_path (GDAL's active_schema, or schemas= of
// one). One that is not there is refused: PostgreSQL would pass on to the
// next of the path, the source's own perhaps.
std::string TargetSchema(GDALDataset& ds, const std::vector<std::string>& layerOptions, const std::string& shown) {
    std::string schema;
    for (const auto& nameValue : layerOptions)
        if (gis::Lower(nameValue.substr(0, nameValue.find('='))) == "schema") schema = nameValue.substr(7);
    if (schema.empty()) schema = FirstOfPath(TextOf(ds, "SELECT current_setting('search_path')"));
    if (schema.empty() || schema == "$user") return SchemaOf(ds);
    if (TextOf(ds, "SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = " + gis::SqlLiteral(schema)) != "1")
        throw GisError(shown + ": schema " + Quoted(schema) +
                       " does not exist in the database; create it (CREATE SCHEMA) "
                       "or give another (nothing written)");
    return schema;
}

// A table as "schema.table": GDAL names a table outside the connection's
// schema so, and takes such a name as one when creating.
std::string Qualified(const std::string& name, const std::string& schema) {
    return name.find('.') == std::string::npos ? schema + "." + name : name;
}

// The name GDAL's PostgreSQL driver gives a new table (LAUNDER, its default).
std::string Laundered(std::string name) {
    for (char& c : name) {
        if (c == '\'' || c == '-' || c == '#')
            c = '_';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// The table of a PG layer: GDAL names one of a table's several geometry
// columns "table(column)".
std::string TableOf(const std::string& layer) {
    const std::size_t open = layer.rfind('(');
    return !layer.empty() && layer.back() == ')' && open != std::string::npos && open > 0 ? layer.substr(0, open)
                                                                                          : layer;
}

// Waits on a lock another connection (or this run's target) holds fail
// after this rather than hang.
void SetLockTimeout(GDALDataset& ds, unsigned ms) {
    const std::string sql = "SET lock_timeout = " + std::to_string(ms);
    if (OGRLayer* set = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr)) ds.ReleaseResultSet(set);
}

// The name of each NAME=VALUE that a driver's list of options (GDAL's XML)
// does not name; GDAL would only warn and go on without it.
std::vector<std::string> Unlisted(const std::vector<std::string>& given, const char* list) {
    static const std::regex option(R"(<Option\s[^>]*name=['"]([^'"]+)['"])", std::regex::icase);
    std::set<std::string> names;
    const std::string xml = list ? list : "";
    for (std::sregex_iterator i(xml.begin(), xml.end(), option), end; i != end; ++i) names.insert(gis::Lower((*i)[1]));
    std::vector<std::string> unknown;
    for (const auto& nameValue : given)
        if (!names.count(gis::Lower(nameValue.substr(0, nameValue.find('='))))) unknown.push_back(nameValue);
    return unknown;
}

// Whether a driver's list of options (GDAL's XML) names this one.
bool Lists(const char* list, const std::string& name) { return list && Unlisted({name + "="}, list).empty(); }

bool IsPostgis(GDALDriver& driver) { return std::string(driver.GetDescription()) == "PostgreSQL"; }

CPLStringList OptionList(const std::vector<std::string>& given) {
    CPLStringList list;
    for (const auto& nameValue : given) list.AddString(nameValue.c_str());
    return list;
}

// Refuses options the driver does not take, as a usage error naming them.
void CheckOptions(const std::vector<std::string>& given, GDALDriver& driver, const char* item, const std::string& flag,
                  const std::string& kind) {
    for (const auto& nameValue : given)
        if (nameValue.find('=') == std::string::npos || nameValue.front() == '=')
            throw UsageError(flag + " " + nameValue + ": give NAME=VALUE");
    const auto unknown = Unlisted(given, driver.GetMetadataItem(item));
    if (!unknown.empty())
        throw UsageError(flag + " " + unknown.front() + ": GDAL's " + driver.GetDescription() + " driver takes no " +
                         kind + " " + Quoted(unknown.front().substr(0, unknown.front().find('='))) +
                         " (ogrinfo --format " + driver.GetDescription() + " lists those it takes)");
}

// A source layer and how its vertices are read.
struct InLayer {
    std::string database, source;  // the source's DatabaseOf, and the source as messages show it
    OGRLayer* layer;
    std::string name, outName;
    std::string table{};  // a PostgreSQL source's table, schema-qualified; else ""
    bool geometry = false;
    double falseEasting = 0;
    long double meridian = 0;
    bool mixedTypes = false;    // single and multi forms in one layer (a shapefile's)
    std::vector<int> fields{};  // the source's fields written, in the target's order (-select's, else all)
    std::string crsName{};
};

// A feature's geometry converted in place, by the one per-vertex move the
// front ends share.
gis::Msk74Move InPlace(const InLayer& in, std::string_view zone) {
    return gis::Msk74Move({in.falseEasting, in.meridian, zone}, "msk74-convert");
}

// Features read, then converted and made into the target's features by
// every thread that has time, a few at a time; the first refusal by its
// place.
struct Batch {
    std::vector<OGRFeatureUniquePtr> features, targets;
    std::atomic<std::size_t> taken{0};
    std::atomic<std::uint64_t> vertices{0};
    std::mutex refusalLock;
    std::size_t refusedAt = SIZE_MAX;
    std::string refusal;
    std::string error;  // GDAL's, reading it: the source's end came early

    void Refuse(std::size_t at, std::string why) {
        const std::lock_guard lock(refusalLock);
        if (at < refusedAt) refusedAt = at, refusal = std::move(why);
    }
};

// Batches written between two starts of the work files' writeback.
constexpr std::uint64_t kWritebackBatches = 4;

// Features taken at a time: small enough that no thread waits long for
// another's last share.
constexpr std::size_t kShare = 16;

// What a batch's features become: the target layer's features, the
// source's fields in the same order.
struct Making {
    const InLayer& in;
    std::string_view zone;
    OGRFeatureDefn* defn;
    const std::vector<int>& fields;  // for each source field its target's, or -1
};

// The first text field that is not UTF-8, or nullptr.
const char* NotUtf8(OGRFeature& f) {
    for (int i = 0; i < f.GetFieldCount(); ++i)
        if (f.GetFieldDefnRef(i)->GetType() == OFTString && f.IsFieldSetAndNotNull(i) &&
            !text::IsUtf8(f.GetFieldAsString(i)))
            return f.GetFieldDefnRef(i)->GetNameRef();
    return nullptr;
}

// Takes shares of the batch until none is left.
void Help(Batch& batch, const Making& making) {
    gis::Msk74Move move = InPlace(making.in, making.zone);
    const std::size_t n = batch.features.size();
    for (std::size_t begin; (begin = batch.taken.fetch_add(kShare)) < n;) {
        for (std::size_t i = begin; i < std::min(n, begin + kShare); ++i) {
            OGRFeature& source = *batch.features[i];
            if (OGRGeometry* g = source.GetGeometryRef())
                if (auto refused = move.Run(*g)) {
                    batch.Refuse(i, refused->why);
                    break;
                }
            if (const char* field = NotUtf8(source)) {
                batch.Refuse(i, "field " + Quoted(field) + kNotUtf8);
                break;
            }
            OGRFeatureUniquePtr target(OGRFeature::CreateFeature(making.defn));
            target->SetFieldsFrom(&source, making.fields.data(), FALSE);
            // A drawing's colours and pens (DXF's, DGN's) go with it.
            if (const char* style = source.GetStyleString()) target->SetStyleString(style);
            target->SetGeometryDirectly(source.StealGeometry());
            target->SetFID(source.GetFID());
            batch.targets[i] = std::move(target);
        }
    }
    batch.vertices += move.Vertices();
}

// Points in a geometry, for the size of a batch.
std::size_t PointCount(const OGRGeometry& g) {
    switch (wkbFlatten(g.getGeometryType())) {
        case wkbPoint:
            return 1;
        case wkbLineString:
            return static_cast<std::size_t>(g.toLineString()->getNumPoints());
        case wkbPolygon: {
            std::size_t n = 0;
            for (const OGRLinearRing* ring : *g.toPolygon()) n += static_cast<std::size_t>(ring->getNumPoints());
            return n;
        }
        case wkbMultiPoint:
        case wkbMultiLineString:
        case wkbMultiPolygon: {
            std::size_t n = 0;
            for (const OGRGeometry* member : *g.toGeometryCollection()) n += PointCount(*member);
            return n;
        }
        default:
            return 1;
    }
}

// A target dataset and the layers that go into it.
struct OutFile {
    std::string path;   // where GDAL makes it, in the work folder
    std::string shown;  // where it goes, for messages
    std::vector<const InLayer*> layers;
};

// PG connections in use, each cancelled from one of its own when the stop
// flag is set: a statement waiting on a lock gives no chance to look at it.
class Canceller {
public:
    ~Canceller() {
        if (watcher_.joinable()) {
            watcher_.request_stop();
            watcher_.join();
        }
    }

    void Watch(const std::atomic<bool>* stop) {
        if (!stop) return;
        // Woken by the run's end at once: a plain sleep held every run's
        // exit for up to its length (70 ms measured).
        watcher_ = std::jthread([this, stop](std::stop_token done) {
            std::unique_lock lock(waitLock_);
            while (!done.stop_requested()) {
                if (stop->load()) CancelAll();
                woken_.wait_for(lock, done, std::chrono::milliseconds(100), [] { return false; });
            }
        });
    }

    void Add(GDALDataset& ds, const std::string& connection) {
        if (!watcher_.joinable()) return;
        std::string pid;
        if (OGRLayer* row = ds.ExecuteSQL("SELECT pg_backend_pid()", nullptr, nullptr)) {
            if (OGRFeatureUniquePtr f{row->GetNextFeature()}) pid = f->GetFieldAsString(0);
            ds.ReleaseResultSet(row);
        }
        if (pid.empty()) return;
        // Without tables=, opening it reads no table's definition, so takes no lock.
        static const std::regex picks(R"(\s(tables|schemas)=('([^'\\]|\\.)*'|\S+))", std::regex::icase);
        std::lock_guard lock(mutex_);
        backends_.push_back({std::regex_replace(connection, picks, ""), pid});
    }

    // The stop has cancelled a statement (or sent a cancel): its failure is the stop's.
    bool Cancelled() const { return cancelled_; }

private:
    void CancelAll() {
        std::vector<std::pair<std::string, std::string>> backends;
        {
            std::lock_guard lock(mutex_);
            backends = backends_;
        }
        for (const auto& [connection, pid] : backends) {
            GDALDatasetUniquePtr ds(GDALDataset::Open(connection.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
            if (!ds) continue;
            // Said before it is sent: the cancelled statement can fail, and
            // the run ask, before the answer to the cancel comes back here.
            cancelled_ = true;
            const std::string sql = "SELECT pg_cancel_backend(" + pid + ")";
            if (OGRLayer* row = ds->ExecuteSQL(sql.c_str(), nullptr, nullptr)) ds->ReleaseResultSet(row);
        }
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> backends_;  // connection (without its picks), backend pid
    std::atomic<bool> cancelled_{false};
    std::mutex waitLock_;
    std::condition_variable_any woken_;
    std::jthread watcher_;
};

class Converter {
public:
    Converter(const Options& options, const Progress& progress) : options_(options), progress_(progress) {
        zone_ = geodesy::ZoneParameters(options.zone);
        if (!zone_) throw UsageError("--zone " + options.zone + ": the zones are " + gis::Msk74ZoneTexts());
        if (options.meridian) {
            try {
                givenMeridian_ = text::ParseFloat(*options.meridian, U'.');
            } catch (const std::exception&) {
                throw UsageError("--meridian " + *options.meridian + ": not a number of degrees (e.g. 60 or 61.5)");
            }
        }
        if (options.sources.empty()) throw UsageError("no source given");
        keep_.NameWriter("msk74-convert");
        jobs_ = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
        CheckListOptions(options);
        if (!options.sourceCrs.empty()) givenCrs_ = gis::CrsFromText(options.sourceCrs);
    }

    Counts Run() {
        if (options_.output.empty()) throw UsageError("no --output given");
        canceller_.Watch(options_.stop);
        try {
            return Work();
        } catch (const GisError&) {
            // A statement cancelled by the stop fails as any other would.
            if (canceller_.Cancelled()) throw Stopped("stopped; nothing written");
            throw;
        }
    }

    std::string Listing() {
        OpenAll();
        const bool none = options_.output.empty(), pg = IsPg(options_.output);
        GDALDriver* driver = none || pg ? nullptr : &TargetDriver(options_);
        const std::vector<OutFile> files = driver ? FilesOf(*driver) : std::vector<OutFile>{};
        const std::string schema = pg ? TargetSchemaOf(options_.output) : "";
        std::string text = "into MSK-74 zone " + options_.zone;
        text += none
                    ? "\n"
                    : ": " + Shown(options_.output) + " (" + (driver ? driver->GetDescription() : "PostgreSQL") + ")\n";
        for (const auto& [shown, driverName] : opened_) {
            text += shown + " (" + driverName + ")\n";
            for (const auto& in : layers_) {
                if (in.source != shown) continue;
                const auto [features, vertices] = CountOf(in);
                text += "  layer " + Quoted(in.name) + ": " + Quoted(in.crsName) + ", meridian " +
                        gis::Number(static_cast<double>(in.meridian)) + ", " + std::to_string(features) +
                        " features, " + std::to_string(vertices) + " vertices" +
                        (none ? "" : " -> " + TargetOf(in, files, schema)) + "\n";
            }
        }
        return text;
    }

private:
    void OpenAll() {
        for (std::size_t i = 0; i < options_.sources.size(); ++i)
            Open(options_.sources[i],
                 i < options_.sourceLayers.size() ? options_.sourceLayers[i] : std::vector<std::string>{});
        NameOutLayers();
    }

    // Features and vertices a layer gives through its filters.
    static std::pair<std::uint64_t, std::uint64_t> CountOf(const InLayer& in) {
        std::uint64_t features = 0, vertices = 0;
        in.layer->ResetReading();
        for (auto& f : *in.layer) {
            ++features;
            if (const OGRGeometry* g = f->GetGeometryRef()) vertices += PointCount(*g);
        }
        return {features, vertices};
    }

    // Where a layer goes, as --list says it.
    std::string TargetOf(const InLayer& in, const std::vector<OutFile>& files, const std::string& schema) const {
        if (files.empty()) return "table " + Quoted(Qualified(Laundered(in.outName), schema));
        for (const auto& file : files)
            if (std::find(file.layers.begin(), file.layers.end(), &in) != file.layers.end())
                return file.shown == options_.output ? file.shown + ", layer " + Quoted(in.outName) : file.shown;
        return "?";
    }

    // The schema a PG target's tables would go to, its connection opened
    // for reading only.
    std::string TargetSchemaOf(const std::string& output) const {
        const CPLStringList openOptions = OptionList(options_.targetOpenOptions);
        gis::ClearGdalError();
        GDALDatasetUniquePtr ds(
            GDALDataset::Open(output.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, openOptions.List()));
        if (!ds) throw GisError(Shown(output) + ": cannot open the database: " + gis::LastGdalError());
        return TargetSchema(*ds, options_.layerCreationOptions, Shown(output));
    }

    Counts Work() {
        OpenAll();
        bool counted = true;
        for (const auto& in : layers_) {
            counted = counted && in.layer->TestCapability(OLCFastFeatureCount);
            if (counted) total_ += std::max<GIntBig>(0, in.layer->GetFeatureCount(FALSE));
        }
        if (!counted) total_ = 0;
        if (IsPg(options_.output))
            ToDatabase();
        else
            ToFiles();
        return done_;
    }

    void Open(const std::string& source, const std::vector<std::string>& chosen) {
        const std::string shown = Shown(source);
        std::error_code error;
        if (!IsPg(source) && !fs::exists(source, error)) throw GisError(shown + ": no such file");
        gis::ClearGdalError();
        const CPLStringList openOptions = OptionList(options_.openOptions);
        GDALDatasetUniquePtr ds =
            options_.xy ? OpenList(source, shown, options_)
                        : GDALDatasetUniquePtr(GDALDataset::Open(source.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                                                 nullptr, openOptions.List()));
        if (!ds) {
            const std::string why = gis::LastGdalError();
            throw GisError(shown + ": not a vector source GDAL can read" + (why.empty() ? "" : " (" + why + ")"));
        }
        CheckOptions(options_.openOptions, *ds->GetDriver(), GDAL_DMD_OPENOPTIONLIST, "-oo", "open option");
        if (ds->GetLayerCount() == 0) throw GisError(shown + ": holds no layers");
        if (const std::string why = gis::LastGdalError(); !why.empty())
            throw GisError(shown + ": GDAL reported an error opening it: " + why);
        const bool shapefile = std::string(ds->GetDriverName()) == "ESRI Shapefile";
        const std::string database = DatabaseOf(*ds);
        const std::string schema = database.empty() ? "" : SchemaOf(*ds);
        if (!database.empty()) {
            SetLockTimeout(*ds, options_.lockTimeoutMs);
            canceller_.Add(*ds, source);
        }
        for (OGRLayer* layer : LayersOf(*ds, shown, chosen, fs::is_directory(source, error))) {
            Filter(shown, *layer);
            Layer(database, shown, *layer, ds->GetDriverName(), shapefile, database.empty() ? nullptr : ds.get());
            if (!database.empty()) layers_.back().table = Qualified(TableOf(layers_.back().name), schema);
        }
        opened_.emplace_back(shown, options_.xy ? ListOf(*ds->GetLayer(0)).Kind() : ds->GetDriverName());
        if (options_.xy) keep_.Add("the source " + Quoted(source), source);
        // Every file of it, so a folder of shapefiles keeps each of them.
        const CPLStringList files(ds->GetFileList());
        for (int i = 0; i < files.size(); ++i) keep_.Add("the source " + Quoted(files[i]), files[i]);
        sources_.push_back(std::move(ds));
    }

    // The layers asked for, in the order asked; else all of them, a
    // folder's by name (the file system's order is no order).
    static std::vector<OGRLayer*> LayersOf(GDALDataset& ds, const std::string& shown,
                                           const std::vector<std::string>& chosen, bool folder) {
        std::vector<OGRLayer*> layers;
        for (const auto& name : chosen) {
            OGRLayer* layer = ds.GetLayerByName(name.c_str());
            if (!layer)
                throw GisError(shown + ": has no layer " + Quoted(name) + " (nor is there a file of that name)");
            if (std::find(layers.begin(), layers.end(), layer) == layers.end()) layers.push_back(layer);
        }
        if (!layers.empty()) return layers;
        for (OGRLayer* layer : ds.GetLayers()) layers.push_back(layer);
        if (folder)
            std::stable_sort(layers.begin(), layers.end(),
                             [](OGRLayer* a, OGRLayer* b) { return std::strcmp(a->GetName(), b->GetName()) < 0; });
        return layers;
    }

    // -where and -spat, as the source's driver takes them.
    void Filter(const std::string& shown, OGRLayer& layer) const {
        const std::string where = shown + ": layer " + Quoted(layer.GetName());
        if (!options_.where.empty()) {
            gis::ClearGdalError();
            // Some drivers take any filter and fail at the first read: tried here.
            bool read = layer.SetAttributeFilter(options_.where.c_str()) == OGRERR_NONE;
            if (read) {
                layer.ResetReading();
                OGRFeatureUniquePtr(layer.GetNextFeature());
                read = gis::LastGdalError().empty();
            }
            if (!read) throw GisError(where + ": -where " + Quoted(options_.where) + ": " + gis::LastGdalError());
        }
        if (const auto& box = options_.spatialFilter)
            layer.SetSpatialFilterRect((*box)[0], (*box)[1], (*box)[2], (*box)[3]);
    }

    // GDAL takes a PG table it cannot lock in time for one without
    // geometry; the lock itself, asked for here, names the cause.
    static void Probe(GDALDataset& pg, const std::string& where, const std::string& table) {
        std::string quoted;
        std::size_t start = 0;
        const std::size_t dot = table.find('.');
        for (const std::string& part : dot == std::string::npos
                                           ? std::vector<std::string>{table}
                                           : std::vector<std::string>{table.substr(0, dot), table.substr(dot + 1)}) {
            quoted += start++ ? ".\"" : "\"";
            for (char c : part) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            quoted += '"';
        }
        gis::ClearGdalError();
        const std::string sql = "SELECT 1 FROM " + quoted + " LIMIT 0";
        if (OGRLayer* row = pg.ExecuteSQL(sql.c_str(), nullptr, nullptr)) pg.ReleaseResultSet(row);
        if (const std::string why = gis::LastGdalError(); !why.empty())
            throw GisError(where + ": cannot be read: " + why.substr(0, why.find('\n')) + " (nothing written)");
    }

    void Layer(const std::string& database, const std::string& source, OGRLayer& layer, const std::string& driver,
               bool shapefile, GDALDataset* pg) {
        InLayer in{database, source, &layer, layer.GetName(), layer.GetName()};
        const std::string where = source + ": layer " + Quoted(in.name);
        if (!text::IsUtf8(in.name)) throw GisError(where + ": its name" + kNotUtf8);
        if (pg) Probe(*pg, where, TableOf(in.name));
        gis::ClearGdalError();
        OGRFeatureDefn& defn = *layer.GetLayerDefn();
        if (const std::string why = gis::LastGdalError(); !why.empty())  // a VRT's source that cannot be read
            throw GisError(where + ": GDAL reported an error reading it: " + why);
        for (int i = 0; i < defn.GetFieldCount(); ++i)
            if (!text::IsUtf8(defn.GetFieldDefn(i)->GetNameRef()))
                throw GisError(where + ": the name of field " + std::to_string(i + 1) + kNotUtf8);
        if (defn.GetGeomFieldCount() > 1)
            throw GisError(where + ": has " + std::to_string(defn.GetGeomFieldCount()) +
                           " geometry columns; the conversion takes one");
        // Its rows would be copied and nothing converted: a run that did
        // nothing it was asked to.
        if (defn.GetGeomFieldCount() == 0)
            throw GisError(where + ": has no geometry column, so there is nothing to convert; " +
                           gis::NoGeometryAdvice(driver, defn, true));
        in.geometry = true;
        in.mixedTypes = shapefile;
        in.fields = Chosen(where, defn);
        Crs(where, layer, in);
        layers_.push_back(std::move(in));
    }

    // The fields -select names, in its order and each once; else all.
    std::vector<int> Chosen(const std::string& where, OGRFeatureDefn& defn) const {
        std::vector<int> fields;
        if (!options_.select) {
            for (int i = 0; i < defn.GetFieldCount(); ++i) fields.push_back(i);
            return fields;
        }
        for (const auto& name : *options_.select) {
            const int i = defn.GetFieldIndex(name.c_str());
            if (i < 0) throw GisError(where + ": has no field " + Quoted(name) + " (-select)");
            if (std::find(fields.begin(), fields.end(), i) == fields.end()) fields.push_back(i);
        }
        return fields;
    }

    // The layer's SK-42 system, and the meridian its vertices are converted
    // from: the system's, or the one given when they agree.
    void Crs(const std::string& where, OGRLayer& layer, InLayer& in) {
        const OGRSpatialReference* stated = gis::StatedCrs(layer.GetSpatialRef());
        if (givenCrs_ && stated)
            if (const std::string conflict = gis::StatedCrsConflict(*stated, *givenCrs_, options_.sourceCrs);
                !conflict.empty())
                throw GisError(where + ": " + conflict);
        const OGRSpatialReference* srs = givenCrs_ ? &*givenCrs_ : stated;
        if (!srs) throw GisError(where + ": has no CRS; give the source's with --source-crs (e.g. EPSG:2536)");
        in.crsName = srs->GetName() ? srs->GetName() : "unnamed";
        gis::SourceCrs crs;
        try {
            crs = gis::CheckSourceCrs(*srs);
        } catch (const GisError& e) {
            throw GisError(where + ": " + e.what());
        }
        in.falseEasting = crs.falseEasting;
        in.meridian = crs.centralMeridian;
        if (givenMeridian_) {
            try {
                in.meridian = gis::CheckedMeridian(crs, *givenMeridian_, "--meridian " + *options_.meridian);
            } catch (const GisError& e) {
                throw GisError(where + ": " + e.what());
            }
        }
        if (const std::string note = gis::DatumNote(crs); !note.empty()) done_.notes.push_back(where + ": " + note);
    }

    // Each layer by its own name, else its source's and its own.
    void NameOutLayers() {
        if (!options_.newLayerName.empty()) {
            if (layers_.size() != 1)
                throw UsageError("-nln names one layer, and " + std::to_string(layers_.size()) +
                                 " are converted; choose one after its source (SOURCE LAYER)");
            layers_[0].outName = options_.newLayerName;
            return;
        }
        std::set<std::string> names;
        for (auto& in : layers_) {
            std::string name = in.name;
            const std::string stem = fs::path(in.source).stem().string();
            if (names.count(name)) name = stem + "_" + in.name;
            for (int n = 2; names.count(name); ++n) name = stem + "_" + in.name + "_" + std::to_string(n);
            names.insert(name);
            in.outName = name;
        }
    }

    // The files written: the target itself when it holds every layer, else
    // one a layer in the target folder; each path its name in the folder.
    std::vector<OutFile> FilesOf(GDALDriver& driver) const {
        const fs::path target(options_.output);
        if (gis::HoldsManyLayers(driver) || layers_.size() == 1) {
            std::vector<const InLayer*> all;
            for (const auto& in : layers_) all.push_back(&in);
            return {{target.filename().string(), options_.output, all}};
        }
        const std::string extension = gis::ExtensionOf(driver);
        std::vector<OutFile> files;
        std::set<std::string> taken;
        for (const auto& in : layers_) {
            const std::string stem = FileStem(in.outName);
            std::string name = stem + (extension.empty() ? "" : "." + extension);
            for (int n = 2; taken.count(gis::Lower(name)); ++n)
                name = stem + "_" + std::to_string(n) + (extension.empty() ? "" : "." + extension);
            taken.insert(gis::Lower(name));
            files.push_back({name, (target / name).string(), {&in}});
        }
        return files;
    }

    void ToFiles() {
        GDALDriver& driver = TargetDriver(options_);
        CheckOptions(options_.datasetCreationOptions, driver, GDAL_DMD_CREATIONOPTIONLIST, "-dsco",
                     "dataset creation option");
        CheckOptions(options_.layerCreationOptions, driver, GDAL_DS_LAYER_CREATIONOPTIONLIST, "-lco",
                     "layer creation option");
        if (!options_.targetOpenOptions.empty())
            throw UsageError("-doo: " + options_.output + " is made anew, not opened; give -dsco for its creation");
        const fs::path target(options_.output);
        std::vector<OutFile> files = FilesOf(driver);
        if (files.front().shown == options_.output) {
            Refuse(options_.output);
            gis::Staging staging(target, keep_, kWorkMark);
            work_ = staging.Folder();
            files.front().path = (staging.Folder() / files.front().path).string();
            Write(driver, files.front());
            staging.MoveIntoPlace(Placing());
            return;
        }
        std::error_code error;
        RefuseLink(options_.output);
        keep_.CheckTarget(options_.output, true);
        if (fs::exists(target, error) && !fs::is_directory(target, error))
            throw GisError(options_.output + ": a " + driver.GetDescription() +
                           " file holds one layer, so the output of several is a folder, and this is a file");
        for (const auto& file : files) Refuse(file.shown);
        // The folders this run makes, deepest first: removed again on a
        // failure when they are empty, never with what others put there.
        std::vector<fs::path> made;
        for (fs::path up = fs::absolute(target, error); !up.empty() && !fs::exists(fs::symlink_status(up, error));
             up = up.parent_path())
            made.push_back(up);
        fs::create_directories(target, error);
        if (error) throw GisError("cannot make the folder " + options_.output + ": " + error.message());
        try {
            gis::Staging staging(target, keep_, kWorkMark, target);
            work_ = staging.Folder();
            for (auto& file : files) {
                file.path = (staging.Folder() / file.path).string();
                Write(driver, file);
            }
            staging.MoveIntoPlace(Placing());
        } catch (...) {
            for (const auto& folder : made) fs::remove(folder, error);
            throw;
        }
    }

    // How the files go into place: over old ones only when asked, never
    // through a link, and a stop honoured until the last is moved.
    gis::Placing Placing() const {
        gis::Placing how;
        how.replace = options_.overwrite;
        how.refuseLinks = true;
        how.beforeMoving = [this] { StopIfAsked(); };
        return how;
    }

    void StopIfAsked() const {
        if (options_.stop && options_.stop->load()) throw Stopped("stopped; nothing written");
    }

    // A layer's name as a file's: never hidden, never '.' or '..', never empty.
    static std::string FileStem(const std::string& layer) {
        std::string stem = gis::FileSafe(layer);
        stem.erase(0, stem.find_first_not_of('.'));
        return stem.empty() ? "layer" : stem;
    }

    // A link is not written through, nor replaced: its name is someone's
    // (/dev/stdout, say).
    static void RefuseLink(const std::string& path) {
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(path, error)))
            throw GisError(path + " is a link; give the file or folder it leads to, or another name (nothing written)");
    }

    // An output file that exists (or any file of its set: a shapefile's
    // .dbf, an index) is replaced only when asked, and never one of the
    // sources nor through a link.
    void Refuse(const std::string& path) const {
        keep_.CheckTarget(path);
        RefuseLink(path);
        for (const auto& there : gis::FileSet(path)) {
            keep_.CheckTarget(there.string(), true);
            if (!options_.overwrite)
                throw GisError(there.string() + " exists; give --overwrite to replace it (nothing written)");
        }
    }

    void ToDatabase() {
        const std::string shown = Shown(options_.output);
        if (!options_.datasetCreationOptions.empty())
            throw UsageError("-dsco: " + shown + " is opened, not made; give -doo for its opening");
        gis::ClearGdalError();
        const CPLStringList openOptions = OptionList(options_.targetOpenOptions);
        GDALDatasetUniquePtr ds(
            GDALDataset::Open(options_.output.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, openOptions.List()));
        if (!ds) throw GisError(shown + ": cannot open the database for writing: " + gis::LastGdalError());
        CheckOptions(options_.targetOpenOptions, *ds->GetDriver(), GDAL_DMD_OPENOPTIONLIST, "-doo", "open option");
        CheckOptions(options_.layerCreationOptions, *ds->GetDriver(), GDAL_DS_LAYER_CREATIONOPTIONLIST, "-lco",
                     "layer creation option");
        // A table another connection holds makes the run fail, not wait for ever.
        SetLockTimeout(*ds, options_.lockTimeoutMs);
        canceller_.Add(*ds, options_.output);
        const std::string schema = TargetSchema(*ds, options_.layerCreationOptions, shown);
        const std::string database = DatabaseOf(*ds);
        for (const auto& in : layers_) {
            const std::string where = shown + ": table " + Quoted(in.outName);
            // Any source's table, not just its own: the source's reads would
            // wait on this run's own transaction.
            const std::string exact = Qualified(in.outName, schema), made = Qualified(Laundered(in.outName), schema);
            for (const auto& from : layers_)
                if (!from.table.empty() && from.database == database && (from.table == exact || from.table == made))
                    throw GisError(where + " is the source table " + Quoted(from.table) + " of " + from.source +
                                   "; give another table or database (nothing written)");
            // By the schema the table goes to: -lco SCHEMA's is not the connection's.
            if (!options_.overwrite && (ds->GetLayerByName(exact.c_str()) || ds->GetLayerByName(made.c_str())))
                throw GisError(where + " exists; give --overwrite to replace it (nothing written)");
        }
        // Before the run's transaction: a row that other runs wait on for
        // no longer than its adding, and harmless left behind.
        zoneSrid_ = ZoneSrid(*ds, shown);
        std::vector<const InLayer*> all;
        for (const auto& in : layers_) all.push_back(&in);
        WriteInto(*ds, *ds->GetDriver(), shown, all);
    }

    void Write(GDALDriver& driver, const OutFile& file) {
        if (WritesList(options_)) return WriteList(file);
        gis::ClearGdalError();
        const CPLStringList creation = OptionList(options_.datasetCreationOptions);
        GDALDatasetUniquePtr ds(driver.Create(file.path.c_str(), 0, 0, 0, GDT_Unknown, creation.List()));
        if (!ds) Fail(file.shown, "cannot be created");
        WriteInto(*ds, driver, file.shown, file.layers);
        ds.reset();
        if (!gis::LastGdalError().empty()) Fail(file.shown, "cannot be written");
        StopIfAsked();
    }

    // A list into a list: its points converted as any layer's, then its
    // lines written as they were with X and Y replaced.
    void WriteList(const OutFile& file) {
        const InLayer& in = *file.layers.front();
        const CoordinateList& list = ListOf(*in.layer);
        ConvertedPoints points(list);
        const std::vector<int> noFields(static_cast<std::size_t>(in.layer->GetLayerDefn()->GetFieldCount()), -1);
        Features(in.source + ": layer " + Quoted(in.name), file.shown, in, points, noFields);
        WriteCoordinateList(list, points, file.path, file.shown);
        if (progress_) progress_(done_, total_, true);
        StopIfAsked();
    }

    // Every layer in one transaction where the format has them.
    void WriteInto(GDALDataset& ds, GDALDriver& driver, const std::string& shown,
                   const std::vector<const InLayer*>& layers) {
        const bool transaction = ds.StartTransaction() == OGRERR_NONE;
        staged_ = transaction && !work_.empty() ? &ds : nullptr;
        try {
            for (const InLayer* in : layers) WriteLayer(ds, driver, shown, *in);
        } catch (...) {
            staged_ = nullptr;
            if (transaction) ds.RollbackTransaction();
            throw;
        }
        staged_ = nullptr;
        if (progress_) progress_(done_, total_, true);
        if (transaction && ds.CommitTransaction() != OGRERR_NONE) Fail(shown, "cannot be written");
    }

    void WriteLayer(GDALDataset& ds, GDALDriver& driver, const std::string& shown, const InLayer& in) {
        const std::string where = in.source + ": layer " + Quoted(in.name);
        const std::string there = shown + ": layer " + Quoted(in.outName);
        OGRSpatialReference zone = gis::Msk74Zone(*zone_);
        CPLStringList options = gis::LayerCreationOptions(driver, gis::WantsBounds(driver) ? BoundsOf(in) : "");
        const char* list = driver.GetMetadataItem(GDAL_DS_LAYER_CREATIONOPTIONLIST);
        const char* fidColumn = in.layer->GetFIDColumn();
        if (Lists(list, "FID") && fidColumn && *fidColumn) options.SetNameValue("FID", fidColumn);
        // A table keeps its geometry column's name too, as PostGIS users expect.
        const char* geometryColumn = in.layer->GetGeometryColumn();
        if (IsPostgis(driver) && geometryColumn && *geometryColumn)
            options.SetNameValue("GEOMETRY_NAME", geometryColumn);
        if (options_.overwrite && Lists(list, "OVERWRITE")) options.SetNameValue("OVERWRITE", "YES");
        // The user's own over ours: GDAL takes the first of a name.
        for (const auto& nameValue : options_.layerCreationOptions) {
            const std::size_t is = nameValue.find('=');
            options.SetNameValue(nameValue.substr(0, is).c_str(), nameValue.substr(is + 1).c_str());
        }
        const auto type = in.geometry ? gis::DeclaredType(driver, in.layer->GetGeomType(), in.mixedTypes) : wkbNone;
        const std::int32_t srid = in.geometry && IsPostgis(driver) ? zoneSrid_ : 0;
        OGRLayer* out = ds.CreateLayer(in.outName.c_str(), in.geometry ? &zone : nullptr, type, options.List());
        if (!out) Fail(there, "cannot be created");
        Features(where, there, in, *out, Fields(driver, there, in, *out));
        if (srid) OnZoneRow(ds, *out, there, srid);
    }

    // The zone's row of spatial_ref_sys that the extension and the QGIS
    // marking use, added when it is not there.
    std::int32_t ZoneSrid(GDALDataset& ds, const std::string& there) const {
        try {
            return gis::Msk74Srid(ds, static_cast<int>(zone_ - geodesy::Msk74Zones) + 1);
        } catch (const GisError& e) {
            throw GisError(there + ": " + e.what() + " (nothing written)");
        }
    }

    static void OnZoneRow(GDALDataset& ds, OGRLayer& out, const std::string& there, std::int32_t srid) {
        try {
            gis::KeepOnSrid(ds, out.GetName(), out.GetGeometryColumn(), srid);
        } catch (const GisError& e) {
            throw GisError(there + ": " + e.what() + " (nothing written)");
        }
    }

    // The target's fields made from the chosen ones: for each source field
    // its index in the target, -1 for none. A format of fixed fields (DXF,
    // GPX, DGN: GDAL lists no field types it creates) takes those of its
    // own by name and drops the rest, said in a note; any other that does
    // not take a field as given is refused.
    std::vector<int> Fields(GDALDriver& driver, const std::string& there, const InLayer& in, OGRLayer& out) {
        OGRFeatureDefn& defn = *in.layer->GetLayerDefn();
        const bool fixed = !driver.GetMetadataItem(GDAL_DMD_CREATIONFIELDDATATYPES);
        std::vector<int> map(defn.GetFieldCount(), -1);
        std::vector<std::string> dropped;
        for (int i : in.fields) {
            OGRFieldDefn field(defn.GetFieldDefn(i));
            const int before = out.GetLayerDefn()->GetFieldCount();
            const bool made = out.CreateField(&field) == OGRERR_NONE;
            if (made && out.GetLayerDefn()->GetFieldCount() == before + 1) {
                map[i] = before;
            } else if (fixed) {
                gis::ClearGdalError();  // its refusal of the field is the note's, not a failure
                map[i] = out.GetLayerDefn()->GetFieldIndex(field.GetNameRef());
                if (map[i] < 0) dropped.push_back(field.GetNameRef());
            } else {
                Fail(there,
                     made ? "did not take its fields as given" : "cannot take field " + Quoted(field.GetNameRef()));
            }
        }
        if (!dropped.empty()) {
            std::string names;
            for (const auto& name : dropped) names += (names.empty() ? "" : ", ") + Quoted(name);
            done_.notes.push_back(there + ": " + driver.GetDescription() + " holds only fields of its own; dropped " +
                                  names + " (-select chooses the fields)");
        }
        return map;
    }

    // Three stages at once: a batch is read (on a thread of its own for a
    // file's layer, whose dataset nothing else touches meanwhile), the one
    // before it converted on the other threads, the one before that
    // written here; this thread helps convert once it has written. GDAL's
    // reading and writing, a thread each, were the run's longest part.
    void Features(const std::string& where, const std::string& there, const InLayer& in, OGRLayer& out,
                  const std::vector<int>& fields) {
        in.layer->ResetReading();
        gis::ClearGdalError();
        const Making making{in, zone_->text, out.GetLayerDefn(), fields};
        const bool apart = in.database.empty();
        fidsKept_ = true;
        std::future<std::unique_ptr<Batch>> reading = ReadAhead(in, apart);
        std::unique_ptr<Batch> ready;
        std::vector<std::future<void>> helpers;
        for (bool more = true; more || ready;) {
            StopIfAsked();
            if (ready) Help(*ready, making);
            for (auto& helper : helpers) helper.get();
            helpers.clear();
            std::unique_ptr<Batch> writing = std::move(ready);
            if (more) {
                std::unique_ptr<Batch> next = reading.get();
                if (!next->error.empty()) throw GisError(where + ": reading stopped: " + next->error);
                more = !next->features.empty();
                if (more) {
                    ready = std::move(next);
                    ready->targets.resize(ready->features.size());
                    for (unsigned j = 1; j < jobs_; ++j)
                        helpers.push_back(
                            std::async(std::launch::async, [&batch = *ready, &making] { Help(batch, making); }));
                    if (jobs_ == 1) Help(*ready, making);
                    reading = ReadAhead(in, apart);
                }
            }
            if (writing) WriteBatch(where, there, out, *writing);
        }
        if (const std::string error = gis::LastGdalError(); !error.empty())
            throw GisError(there + ": GDAL reported an error writing it: " + error + " (nothing written)");
    }

    // The next batch, read on another thread when apart, else when asked
    // for; GDAL's errors are kept by thread, so the batch brings its own.
    std::future<std::unique_ptr<Batch>> ReadAhead(const InLayer& in, bool apart) {
        return std::async(apart ? std::launch::async : std::launch::deferred, [this, &in] {
            const std::string before = gis::LastGdalError();
            gis::ClearGdalError();
            std::unique_ptr<Batch> batch = Read(in);
            batch->error = gis::LastGdalError();
            gis::ClearGdalError();
            if (!before.empty()) CPLError(CE_Failure, CPLE_AppDefined, "%s", before.c_str());
            return batch;
        });
    }

    std::unique_ptr<Batch> Read(const InLayer& in) {
        auto batch = std::make_unique<Batch>();
        std::size_t points = 0;
        while (batch->features.size() < kBatchFeatures && points < kBatchVertices) {
            OGRFeatureUniquePtr f(in.layer->GetNextFeature());
            if (!f) break;
            if (const OGRGeometry* g = f->GetGeometryRef()) points += PointCount(*g);
            batch->features.push_back(std::move(f));
        }
        return batch;
    }

    void WriteBatch(const std::string& where, const std::string& there, OGRLayer& out, Batch& batch) {
        for (std::size_t i = 0; i < batch.targets.size(); ++i) {
            auto feature = [&] { return where + ": feature " + std::to_string(batch.features[i]->GetFID()); };
            if (i == batch.refusedAt) throw GisError(feature() + ": " + batch.refusal + " (nothing written)");
            OGRFeature& target = *batch.targets[i];
            if (!fidsKept_) target.SetFID(OGRNullFID);
            if (!Create(out, target)) Fail(there, "cannot take " + feature());
        }
        done_.features += batch.targets.size();
        done_.vertices += batch.vertices.load();
        if (!work_.empty() && ++written_ % kWritebackBatches == 0) {
            // A staged file needs no one transaction, as it moves into place
            // whole: committed now and then, its pages go to disk meanwhile.
            if (staged_ && (staged_->CommitTransaction() != OGRERR_NONE || staged_->StartTransaction() != OGRERR_NONE))
                Fail(there, "cannot be written");
            gis::StartWriteback(work_);
        }
        if (progress_ && !batch.targets.empty()) progress_(done_, total_, false);
    }

    // Formats that number their records themselves (MapInfo, shapefiles)
    // refuse a given FID; from then on the layer's records are theirs.
    // When both fail, both errors are said: the first may be the cause
    // (SQLite's full disk, after which the table is gone).
    bool Create(OGRLayer& out, OGRFeature& target) {
        if (out.CreateFeature(&target) == OGRERR_NONE) return true;
        if (target.GetFID() == OGRNullFID || !fidsKept_) return false;
        fidsKept_ = false;
        const std::string first = gis::LastGdalError();
        gis::ClearGdalError();
        target.SetFID(OGRNullFID);
        if (out.CreateFeature(&target) == OGRERR_NONE) return true;
        const std::string second = gis::LastGdalError();
        if (!first.empty() && first != second) {
            gis::ClearGdalError();
            CPLError(CE_Failure, CPLE_AppDefined, "%s",
                     (first + (second.empty() ? "" : "; then, without its FID: " + second)).c_str());
        }
        return false;
    }

    // The extent of the layer as converted: a pass of its own, for the
    // formats that want it before the first feature.
    std::string BoundsOf(const InLayer& in) {
        gis::Bounds bounds;
        gis::Msk74Move move = InPlace(in, zone_->text);
        in.layer->ResetReading();
        for (auto& f : *in.layer) {
            OGRGeometry* g = f->GetGeometryRef();
            if (!g) continue;
            if (auto refused = move.Run(*g))
                throw GisError(in.source + ": layer " + Quoted(in.name) + ": feature " + std::to_string(f->GetFID()) +
                               ": " + refused->why + " (nothing written)");
            OGREnvelope box;
            g->getEnvelope(&box);
            bounds.Add(box.MinX, box.MinY);
            bounds.Add(box.MaxX, box.MaxY);
        }
        return bounds.Text();
    }

    // A full disk is said as such: SQLite's next error after one names a
    // table the rollback took, not the disk.
    [[noreturn]] void Fail(const std::string& what, const std::string& how) const {
        const std::string why = gis::LastGdalError();
        std::string space = work_.empty() ? "" : gis::SpaceProblem(work_);
        if (space.empty() &&
            (why.find("disk is full") != std::string::npos || why.find(std::strerror(ENOSPC)) != std::string::npos))
            space = "the disk is full";
        if (!space.empty())
            throw GisError(what + " " + how + ": " + space + (why.empty() ? "" : " (GDAL: " + why + ")") +
                           " (nothing written)");
        throw GisError(what + " " + how + (why.empty() ? "" : ": " + why) + " (nothing written)");
    }

    const Options& options_;
    const Progress& progress_;
    const geodesy::ZoneRow* zone_ = nullptr;
    std::optional<long double> givenMeridian_;
    std::optional<OGRSpatialReference> givenCrs_;
    unsigned jobs_ = 1;
    std::vector<GDALDatasetUniquePtr> sources_;
    std::vector<InLayer> layers_;
    std::vector<std::pair<std::string, std::string>> opened_;  // each source as shown, and its driver
    gis::KeptFiles keep_;
    std::filesystem::path work_;  // the work folder being written, for what a failed write says
    std::uint64_t total_ = 0;     // the sources' features; 0 when a layer cannot count them cheaply
    Counts done_;
    bool fidsKept_ = true;
    std::int32_t zoneSrid_ = 0;
    GDALDataset* staged_ = nullptr;  // a staged file being written in a transaction
    std::uint64_t written_ = 0;      // batches written, for the writeback started every few  // a PostGIS target's: the
                                     // zone's row of spatial_ref_sys
    Canceller canceller_;            // last: stopped before the datasets close
};

}  // namespace

std::string List(const Options& options) {
    gis::UseGdal();
    const Progress none;
    return Converter(options, none).Listing();
}

Counts Convert(const Options& options, const Progress& progress) {
    gis::UseGdal();
    return Converter(options, progress).Run();
}

}  // namespace convert
