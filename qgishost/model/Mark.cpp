#include "qgishost/model/Mark.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <qgsdatasourceuri.h>
#include <qgsproviderregistry.h>
#include <qgsvectordataprovider.h>
#include <qgsvectorlayer.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "geodesy/Domain.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "gis/Geometry.h"
#include "gis/PostgisCrs.h"
#include "gis/Sql.h"
#include "host/Tavrel_TLB.h"
#include "hostmodel/model/Model.h"
#include "qgishost/model/Crs.h"
#include "qgishost/model/QgisState.h"

namespace qgishost {

using hostmodel::MapObject;
using tavrel::HostError;
namespace hr = tavrel::hr;
using std::string;
using std::to_string;

namespace {

// A written vertex stands for the file's one when it gives the same number
// there; then it is the exact value.
void TakeWritten(MapObject& read, const std::vector<hostmodel::Shape>& written, double falseEasting) {
    if (written.size() != read.shapes.size()) return;
    for (std::size_t s = 0; s < written.size(); ++s) {
        auto& parts = read.shapes[s].parts;
        if (written[s].parts.size() != parts.size()) return;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            auto& vertices = parts[p].vertices;
            const auto& exact = written[s].parts[p].vertices;
            if (exact.size() != vertices.size()) continue;
            for (std::size_t i = 0; i < vertices.size(); ++i) {
                const tavrel::Vertex& w = exact[i];
                tavrel::Vertex& v = vertices[i];
                if (w.X + gis::kNorthingBase == v.X + gis::kNorthingBase && w.Y + falseEasting == v.Y + falseEasting &&
                    w.Extra == v.Extra)
                    v = w;
            }
        }
    }
}

// Where GDAL finds the layer: a file and its layer, or a PostGIS
// connection and its table.
struct Source {
    string path, layerName;
    bool postgis = false;
};

Source SourceOf(const QgsVectorLayer& layer) {
    const QString provider = layer.providerType();
    if (provider == QStringLiteral("postgres")) {
        const QgsDataSourceUri uri(layer.source());
        const string schema = uri.schema().isEmpty() ? "public" : uri.schema().toStdString();
        return {"PG:" + uri.connectionInfo(true).toStdString(), schema + "." + uri.table().toStdString(), true};
    }
    if (provider != QStringLiteral("ogr"))
        throw HostError(hr::kFail, LayerText(layer) +
                                       ": marking is done for GeoPackages, shapefiles and PostGIS tables, not for a '" +
                                       provider.toStdString() + "' data source (nothing was written)");
    const QVariantMap parts = QgsProviderRegistry::instance()->decodeUri(provider, layer.source());
    return {parts.value(QStringLiteral("path")).toString().toStdString(),
            parts.value(QStringLiteral("layerName")).toString().toStdString()};
}

// Where an MSK-74 vertex of the zone would lie, outside the series' domain
// about the zone's meridian (the conversion's own bound on its results);
// nothing when inside.
std::optional<string> OutsideZone(const tavrel::Vertex& v, const geodesy::ZoneRow& zone) {
    const double x = static_cast<double>(v.X + geodesy::ZoneFalseNorthing);
    const double y = v.Y - geodesy::ZoneFalseEasting(zone);
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    geodesy::DomainMiss miss{geodesy::DomainSide::kTarget, zone.meridian, y / 1000.0, kNaN, kNaN, false};
    // Past these no latitude brings it inside (5.5° of longitude is 612 km
    // on the equator), and the series are not tried.
    if (!(std::fabs(x) <= 9'400'000.0)) {
        miss.latitudeBeyond = true;
        return geodesy::DomainText(miss);
    }
    if (!(std::fabs(y) <= 620'000.0)) return geodesy::DomainText(miss);
    const geodesy::GeodeticPoint g = geodesy::PlaneToGeodetic(x, y, zone.meridian);
    miss.longitude = g.L - zone.meridian;
    miss.latitude = g.B;
    miss.latitudeBeyond = !(std::fabs(g.B) <= geodesy::kDomainLatitude);
    if (std::fabs(miss.longitude) <= geodesy::kTargetLongitude && !miss.latitudeBeyond) return std::nullopt;
    return geodesy::DomainText(miss);
}

// Every new geometry, made before anything is written. Every vertex of the
// table, read from the source (not from the layer, which may filter it),
// must be an MSK-74 one of the zone: a feature the runs left out, or
// converted twice, is not labelled as converted.
std::vector<std::pair<GIntBig, std::unique_ptr<OGRGeometry>>> MarkedGeometries(OGRLayer& ogr,
                                                                               const QgsVectorLayer& layer,
                                                                               double falseEasting,
                                                                               const WrittenShapes& written, int zone) {
    const geodesy::ZoneRow& row = geodesy::Msk74Zones[zone - 1];
    std::vector<std::pair<GIntBig, std::unique_ptr<OGRGeometry>>> out;
    for (auto& feature : ogr) {
        const OGRGeometry* g = feature->GetGeometryRef();
        if (!g) continue;
        const GIntBig fid = feature->GetFID();
        const string where = LayerText(layer) + ", feature " + std::to_string(fid);
        MapObject object;
        object.id = std::to_string(fid);
        std::size_t inexact = 0;
        if (auto refusal = gis::GeometryReader(falseEasting, inexact).Read(*g, object))
            throw HostError(hr::kFail, where + ": " + refusal->why + " (nothing was written)");
        if (auto it = written.find(fid); it != written.end()) TakeWritten(object, it->second, falseEasting);
        for (const auto& shape : object.shapes)
            for (const auto& part : shape.parts)
                for (std::size_t i = 0; i < part.vertices.size(); ++i)
                    if (const auto outside = OutsideZone(part.vertices[i], row))
                        throw HostError(hr::kFail, LayerText(layer) + ": vertex " + std::to_string(i) + " of feature " +
                                                       std::to_string(fid) + " in table '" + ogr.GetName() +
                                                       "', as MSK-74 zone " + std::to_string(zone) + ", " + *outside +
                                                       "; the table holds numbers no run converted, or converted "
                                                       "twice, so it is not marked (nothing was written)");
        try {
            out.emplace_back(fid, gis::GeometryBuilder(object, {}).Build(g->getGeometryType()));
        } catch (const gis::GisError& e) {
            throw HostError(hr::kFail, where + ": " + e.what() + " (nothing was written)");
        }
    }
    return out;
}

// Every failure GDAL reports while a layer is marked. A full disk is said
// once, by the statement that met it; what fails after it (a rollback, a
// statement SQLite no longer runs) would otherwise be all the user sees.
class ErrorLog {
public:
    explicit ErrorLog(string shown) : shown_(std::move(shown)), outer_(current_) {
        current_ = this;
        CPLPushErrorHandlerEx(&Collect, this);
    }
    ~ErrorLog() {
        CPLPopErrorHandler();
        current_ = outer_;
    }
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    static const ErrorLog* Current() { return current_; }
    const string& Shown() const { return shown_; }
    // What GDAL said of the disk filling up, or "".
    string DiskFull() const {
        for (const string& said : said_)
            for (const char* sign : {"disk is full", "No space left", "SQLITE_FULL"})
                if (said.find(sign) != string::npos) return said;
        return {};
    }

private:
    static void CPL_STDCALL Collect(CPLErr type, CPLErrorNum, const char* message) {
        auto* self = static_cast<ErrorLog*>(CPLGetErrorHandlerUserData());
        if (type >= CE_Failure && message) self->said_.emplace_back(message);
    }
    static thread_local ErrorLog* current_;
    string shown_;  // the file or database written
    ErrorLog* outer_;
    std::vector<string> said_;
};

thread_local ErrorLog* ErrorLog::current_ = nullptr;

void Check(bool ok, const string& where, const string& what) {
    if (ok) return;
    const string said = CPLGetLastErrorMsg();
    if (const ErrorLog* log = ErrorLog::Current())
        if (const string full = log->DiskFull(); !full.empty())
            throw HostError(hr::kDiskFull, where + ": the disk is full: no space left for " + log->Shown() + " (" +
                                               what + ": " + full + "); free some space and mark the layer again");
    throw HostError(hr::kFail, where + ": " + what + (said.empty() ? "" : ": " + said));
}

// A statement in the data source's own SQL; GDAL reports its failure.
void Sql(GDALDataset& ds, const string& sql, const string& where) {
    CPLErrorReset();
    if (OGRLayer* result = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr)) ds.ReleaseResultSet(result);
    Check(CPLGetLastErrorType() < CE_Failure, where, "the data source refused \"" + sql.substr(0, 60) + "…\"");
}

string TextOf(GDALDataset& ds, const string& sql, const string& where) {
    CPLErrorReset();
    OGRLayer* result = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr);
    Check(result != nullptr, where, "the data source refused \"" + sql.substr(0, 60) + "…\"");
    std::unique_ptr<OGRFeature> row(result->GetNextFeature());
    string value = row && row->IsFieldSetAndNotNull(0) ? row->GetFieldAsString(0) : "";
    ds.ReleaseResultSet(result);
    return value;
}

int64_t ScalarOf(GDALDataset& ds, const string& sql, const string& where) {
    CPLErrorReset();
    OGRLayer* result = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr);
    Check(result != nullptr, where, "the data source refused \"" + sql.substr(0, 60) + "…\"");
    std::unique_ptr<OGRFeature> row(result->GetNextFeature());
    const int64_t value = row && row->IsFieldSetAndNotNull(0) ? row->GetFieldAsInteger64(0) : 0;
    ds.ReleaseResultSet(result);
    return value;
}

// The table, its geometry column and every geometry blob in the zone's
// CRS: the zone's row found or added in gpkg_spatial_ref_sys.
void SetGpkgCrs(GDALDataset& ds, OGRLayer& ogr, const OGRSpatialReference& srs, const string& where) {
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    const string definition = wkt ? wkt : "";
    CPLFree(wkt);
    const string table = gis::SqlLiteral(ogr.GetName());
    int64_t id = ScalarOf(
        ds, "SELECT srs_id FROM gpkg_spatial_ref_sys WHERE definition = " + gis::SqlLiteral(definition), where);
    if (id == 0) {
        id = std::max<int64_t>(100000, ScalarOf(ds, "SELECT MAX(srs_id) FROM gpkg_spatial_ref_sys", where) + 1);
        const string number = std::to_string(id);
        Sql(ds,
            "INSERT INTO gpkg_spatial_ref_sys (srs_name, srs_id, organization, organization_coordsys_id, definition) "
            "VALUES (" +
                gis::SqlLiteral(srs.GetName() ? srs.GetName() : "MSK-74") + ", " + number + ", 'NONE', " + number +
                ", " + gis::SqlLiteral(definition) + ")",
            where);
    }
    const string number = std::to_string(id);
    Sql(ds, "UPDATE gpkg_geometry_columns SET srs_id = " + number + " WHERE lower(table_name) = lower(" + table + ")",
        where);
    Sql(ds, "UPDATE gpkg_contents SET srs_id = " + number + " WHERE lower(table_name) = lower(" + table + ")", where);
    const string column = gis::SqlIdentifier(ogr.GetGeometryColumn());
    Sql(ds,
        "UPDATE " + gis::SqlIdentifier(ogr.GetName()) + " SET " + column + " = SetSRID(" + column + ", " + number +
            ") WHERE " + column + " IS NOT NULL",
        where);
    // The layer's extent is the new coordinates' alone, not grown from the old.
    Sql(ds, string("RECOMPUTE EXTENT ON ") + ogr.GetName(), where);
}

// The zone's row of spatial_ref_sys, the one msk74-convert and the
// PostgreSQL extension use (found or added in the marking's transaction),
// and the table's geometry column moved onto it.
void SetPostgisCrs(GDALDataset& ds, const string& table, const string& column, int zone, const string& where) {
    std::int32_t id = 0;
    try {
        id = gis::Msk74Srid(ds, zone);
    } catch (const gis::GisError& e) {
        throw HostError(hr::kFail, where + ": " + e.what());
    }
    const auto dot = table.find('.');
    Sql(ds,
        "SELECT UpdateGeometrySRID(" + gis::SqlLiteral(table.substr(0, dot)) + ", " +
            gis::SqlLiteral(table.substr(dot + 1)) + ", " + gis::SqlLiteral(column) + ", " + std::to_string(id) + ")",
        where);
}

// How long a lock held by another session is waited for, as PostgreSQL
// and as the user read it.
constexpr const char* kLockWait = "10s";
constexpr const char* kLockWaitText = "10 s";
constexpr auto kLockWaitLength = std::chrono::seconds(10);

// A statement's error, "" when it ran.
string Said(GDALDataset& ds, const string& sql) {
    CPLErrorReset();
    if (OGRLayer* r = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr)) ds.ReleaseResultSet(r);
    if (CPLGetLastErrorType() < CE_Failure) return "";
    const string message = CPLGetLastErrorMsg();
    return message.empty() ? "an error" : message;
}

// One short try at the lock, in a savepoint so that a try that times out
// leaves the transaction usable; "" when the lock is had.
string TryLock(GDALDataset& ds, const string& name) {
    string said = Said(ds, "SAVEPOINT msk74_lock");
    if (said.empty()) said = Said(ds, "SET LOCAL lock_timeout = '100ms'");
    if (said.empty()) said = Said(ds, "LOCK TABLE " + name + " IN ACCESS EXCLUSIVE MODE");
    if (!said.empty()) {
        Said(ds, "ROLLBACK TO SAVEPOINT msk74_lock");
        return said;
    }
    said = Said(ds, "RELEASE SAVEPOINT msk74_lock");
    return said.empty() ? Said(ds, string("SET LOCAL lock_timeout = '") + kLockWait + "'") : said;
}

// The table locked against every other session for the whole transaction,
// before anything is read or written: the wait is bounded here, once, and
// no later statement (UpdateGeometrySRID's ALTER TABLE included) waits.
// The bound is SET LOCAL, so it holds for this transaction even where a
// pooler hands each transaction another server connection. The wait is
// spent in short tries with QGIS's own events (painting, timers) served
// between them, so that its window never freezes; input and sockets wait
// for the marking's end, so that nothing re-enters it. A lock that is not
// had rolls the transaction back and names its holders.
void LockForMarking(GDALDataset& ds, const string& table, const string& where) {
    const auto dot = table.find('.');
    const string name = gis::SqlIdentifier(table.substr(0, dot)) + "." + gis::SqlIdentifier(table.substr(dot + 1));
    const auto giveUp = std::chrono::steady_clock::now() + kLockWaitLength;
    string said;
    for (;;) {
        said = TryLock(ds, name);
        if (said.empty()) return;
        if (said.find("lock timeout") == string::npos || std::chrono::steady_clock::now() >= giveUp) break;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
    }
    ds.RollbackTransaction();
    // Who holds it, for the user to find: that session's transaction
    // must end first.
    string holders;
    const string query =
        "SELECT string_agg(DISTINCT format('pid %s (application ''%s'', user %s, %s since %s)', a.pid, "
        "a.application_name, a.usename, a.state, to_char(a.xact_start, 'YYYY-MM-DD HH24:MI:SS')), '; ') "
        "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = 'relation' AND l.granted "
        "AND l.pid <> pg_backend_pid() AND l.relation = to_regclass(" +
        gis::SqlLiteral(name) + ")";
    try {
        holders = TextOf(ds, query, where);
    } catch (const HostError&) {
    }
    if (holders.empty() && said.find("lock timeout") == string::npos)
        throw HostError(hr::kFail, where + ": cannot lock table " + table + " for the marking (nothing was written)" +
                                       (said.empty() ? "" : ": " + said));
    throw HostError(hr::kFail, where + ": table " + table + " is locked by another session" +
                                   (holders.empty() ? "" : ", " + holders) + "; the marking waited " + kLockWaitText +
                                   " for it and gave up (nothing was written). End that session's transaction, "
                                   "then mark the layer again");
}

void WriteGeometries(OGRLayer& ogr, std::vector<std::pair<GIntBig, std::unique_ptr<OGRGeometry>>>& geometries,
                     const string& where) {
    for (auto& [fid, geometry] : geometries) {
        std::unique_ptr<OGRFeature> feature(ogr.GetFeature(fid));
        Check(feature != nullptr, where, "feature " + std::to_string(fid) + " is gone");
        feature->SetGeometryDirectly(geometry.release());
        CPLErrorReset();
        Check(ogr.SetFeature(feature.get()) == OGRERR_NONE, where, "feature " + std::to_string(fid) + " not written");
    }
}

// The .prj beside the shapefile, written aside before the geometries and
// put in place after them.
std::unique_ptr<QSaveFile> NewPrj(const string& shp, const OGRSpatialReference& srs, const string& where) {
    const char* options[] = {"FORMAT=WKT1_ESRI", nullptr};
    char* wkt = nullptr;
    srs.exportToWkt(&wkt, options);
    const QByteArray text(wkt ? wkt : "");
    CPLFree(wkt);
    const QFileInfo info(QString::fromStdString(shp));
    auto prj = std::make_unique<QSaveFile>(info.path() + "/" + info.completeBaseName() + ".prj");
    Check(prj->open(QIODevice::WriteOnly) && prj->write(text) == text.size(), where,
          "cannot write " + prj->fileName().toStdString());
    return prj;
}

}  // namespace

void MarkLayerAs(QgsVectorLayer& layer, double falseEasting, const WrittenShapes& written, int zone) {
    OGRSpatialReference srs;
    try {
        srs = gis::Msk74Zone(zone);
    } catch (const gis::GisError& e) {
        throw HostError(hr::kInvalidArg, e.what());
    }
    const string where = LayerText(layer);
    const Source source = SourceOf(layer);
    gis::UseGdal();

    // QGIS's own handle, written to by earlier commits, writes its header
    // when it closes: it closes before ours writes, not after.
    if (QgsVectorDataProvider* provider = layer.dataProvider()) provider->reloadData();
    const string shown = source.postgis ? "the database" : source.path;
    const ErrorLog log(shown);
    GDALDatasetUniquePtr ds(GDALDataset::Open(source.path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    Check(bool(ds), where, "cannot open " + shown + " for writing");
    // GDAL's own reads of the table's definition wait no longer either; the
    // transaction sets its bound again (LockForMarking).
    if (source.postgis) Sql(*ds, string("SET lock_timeout = '") + kLockWait + "'", where);
    OGRLayer* ogr = source.layerName.empty() ? ds->GetLayer(0) : ds->GetLayerByName(source.layerName.c_str());
    Check(ogr != nullptr, where, shown + " has no layer '" + source.layerName + "'");
    const string driver = ds->GetDriverName();
    if (driver != "GPKG" && driver != "ESRI Shapefile" && driver != "PostgreSQL")
        throw HostError(hr::kFail, where +
                                       ": marking is done for GeoPackages, shapefiles and PostGIS tables, not for " +
                                       driver + " (nothing was written)");
    // A PostGIS table is read under the marking's lock (below), so that
    // nobody changes it between the check and the write.
    std::vector<std::pair<GIntBig, std::unique_ptr<OGRGeometry>>> geometries;
    if (!source.postgis) geometries = MarkedGeometries(*ogr, layer, falseEasting, written, zone);
    if (driver != "ESRI Shapefile") {
        Check(ds->StartTransaction() == OGRERR_NONE, where, "cannot start a transaction");
        if (source.postgis) LockForMarking(*ds, source.layerName, where);
        try {
            if (source.postgis) geometries = MarkedGeometries(*ogr, layer, falseEasting, written, zone);
            WriteGeometries(*ogr, geometries, where);
            if (source.postgis)
                SetPostgisCrs(*ds, source.layerName, ogr->GetGeometryColumn(), zone, where);
            else
                SetGpkgCrs(*ds, *ogr, srs, where);
        } catch (...) {
            ds->RollbackTransaction();
            throw;
        }
        Check(ds->CommitTransaction() == OGRERR_NONE, where, "the commit failed");
    } else {
        const auto prj = NewPrj(source.path, srs, where);
        WriteGeometries(*ogr, geometries, where);
        // The header's bounds are grown by each write, never shrunk.
        Sql(*ds, string("RECOMPUTE EXTENT ON ") + ogr->GetName(), where);
        Check(prj->commit(), where, "cannot replace " + prj->fileName().toStdString());
    }
    ds.reset();
    // QGIS reads the source again, in the zone's CRS.
    if (QgsVectorDataProvider* provider = layer.dataProvider()) provider->reloadData();
    layer.setCrs(QgisCrs(srs));
    layer.reload();
    layer.updateExtents(true);
    layer.triggerRepaint();
}

// The model's side of the marking: which layers a run converted, in which
// zone, and the checks before MarkLayerAs writes.

namespace {

string Metres(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

}  // namespace

// One layer a converted table: the one a run converted it through, else
// the first in the tree.
std::vector<QString> QgisModel::ConvertedLayers() const {
    State& s = *state_;
    std::vector<QString> ids;
    std::map<QString, std::size_t> listed;  // table → place in ids
    for (QgsLayerTreeLayer* tree : s.project->layerTreeRoot()->findLayers()) {
        auto* layer = qobject_cast<QgsVectorLayer*>(tree->layer());
        if (!layer || !s.Converted(*layer)) continue;
        const QString& table = s.TableOfLayer(*layer).key;
        const auto converted = s.convertedTables.find(table);
        const bool through = converted != s.convertedTables.end() && converted->second.layerId == layer->id();
        if (const auto at = listed.find(table); at != listed.end()) {
            if (through) ids[at->second] = layer->id();
            continue;
        }
        listed[table] = ids.size();
        ids.push_back(layer->id());
    }
    return ids;
}

namespace {

// An MSK-74 easting lies within this of its zone's meridian line (the
// zones' lines are 1,000 km apart; a zone spans a few hundred).
constexpr double kZoneHalfWidth = 500'000.0;

// The zone (from 1) whose band holds easting, or 0.
int ZoneOfEasting(double easting) {
    int n = 1;
    for (const geodesy::ZoneRow& row : geodesy::Msk74Zones) {
        if (std::fabs(easting - geodesy::ZoneFalseEasting(row)) <= kZoneHalfWidth) return n;
        ++n;
    }
    return 0;
}

// The zone of every written vertex's easting (stored Y), 0 when they differ
// or fit none; and their least and greatest, for messages.
struct WrittenZone {
    int zone = 0;
    double least = INFINITY, greatest = -INFINITY;
};

WrittenZone ZoneOf(const WrittenShapes& written) {
    WrittenZone found;
    bool first = true;
    for (const auto& [fid, shapes] : written)
        for (const auto& shape : shapes)
            for (const auto& part : shape.parts)
                for (const auto& v : part.vertices) {
                    const int zone = ZoneOfEasting(v.Y);
                    found.zone = first || zone == found.zone ? zone : 0;
                    first = false;
                    found.least = std::min(found.least, v.Y), found.greatest = std::max(found.greatest, v.Y);
                }
    return found;
}

}  // namespace

int QgisModel::State::ZoneOfConverted(QgsVectorLayer& layer, bool sampled) {
    if (const auto written = converted.find(layer.id()); written != converted.end())
        return ZoneOf(written->second).zone;
    if (!Converted(layer) || !FormOf(layer).refusal.empty()) return 0;
    return ZoneOf(StoredShapes(layer, sampled ? 16 : 0)).zone;
}

int QgisModel::ConvertedZone(const QString& layerId) const {
    auto* layer = qobject_cast<QgsVectorLayer*>(state_->project->mapLayer(layerId));
    return layer ? state_->ZoneOfConverted(*layer, false) : 0;
}

void QgisModel::State::CheckStanding(QgsVectorLayer& layer) {
    if (convertedTables.empty()) return;
    const Table& table = TableOfLayer(layer);
    const auto found = convertedTables.find(table.key);
    if (found == convertedTables.end()) return;
    const ConvertedTable& done = found->second;
    if (done.run == client) {
        if (done.layerId == layer.id()) return;
        const QgsMapLayer* through = project->mapLayer(done.layerId);
        throw HostError(hr::kFail,
                        LayerText(layer) + " reads " + done.text + ", which this run converted already through " +
                            (through ? LayerText(*through) : "layer " + Utf8(done.layerId)) +
                            ": a table is converted once (nothing of " + Quoted(layer.name()) + " was written)");
    }
    const int zone = ZoneOfConverted(layer, true);
    throw HostError(hr::kFail, LayerText(layer) + " holds MSK-74 numbers already: an earlier run converted " +
                                   done.text + " and it is not marked yet; mark it as MSK-74 zone " +
                                   (zone ? to_string(zone) : string("N")) +
                                   " (Plugins → MSK-74 → Mark converted layers as MSK-74 zone…), or restore it from "
                                   "its backup (nothing was written)");
}

void QgisModel::SetConvertedStore(ConvertedStore store) {
    State& s = *state_;
    s.store = std::move(store);
    if (!s.store.load) return;
    for (const QString& source : s.store.load()) {
        s.convertedSources.insert(source);
        const int bar = source.indexOf(QLatin1Char('|'));
        const Table table = TableOf(source.left(bar), source.mid(bar + 1));
        s.convertedTables.try_emplace(table.key, ConvertedTable{{}, std::nullopt, table.text});
    }
    ++s.standing;
}

WrittenShapes QgisModel::State::StoredShapes(QgsVectorLayer& layer, std::size_t limit) {
    WrittenShapes shapes;
    const double falseEasting = FormOf(layer).falseEasting;
    QgsFeature feature;
    for (QgsFeatureIterator it = layer.getFeatures(); (!limit || shapes.size() < limit) && it.nextFeature(feature);) {
        if (!feature.hasGeometry()) continue;
        const QByteArray wkb = feature.geometry().asWkb();
        OGRGeometry* parsed = nullptr;
        if (OGRGeometryFactory::createFromWkb(wkb.constData(), nullptr, &parsed, wkb.size(), wkbVariantIso) !=
            OGRERR_NONE)
            continue;  // the marking refuses it
        const std::unique_ptr<OGRGeometry> geometry(parsed);
        MapObject object;
        std::size_t inexact = 0;
        if (!gis::GeometryReader(falseEasting, inexact).Read(*geometry, object)) shapes[feature.id()] = object.shapes;
    }
    return shapes;
}

void QgisModel::MarkLayer(const QString& layerId, int zone) {
    State& s = *state_;
    s.RefuseWhileMarking();
    QgsVectorLayer* layer = s.VectorLayer(Utf8(layerId));
    try {
        gis::Msk74Zone(zone);
    } catch (const gis::GisError& e) {
        throw HostError(hr::kInvalidArg, e.what());
    }
    const StoredForm& form = s.FormOf(*layer);
    if (!form.refusal.empty())
        throw HostError(hr::kFail, LayerText(*layer) + " is not in SK-42, so it cannot be marked: " + form.refusal);
    if (!s.Converted(*layer))
        throw HostError(hr::kFail, LayerText(*layer) +
                                       " was not converted since it was last marked: nobody wrote MSK-74 numbers "
                                       "into it (nothing was written)");
    // Converted in an earlier session: what was written is what the layer
    // holds, to the last bits its SK-42 numbers keep.
    const auto converted = s.converted.find(layerId);
    const WrittenShapes earlier = converted == s.converted.end() ? s.StoredShapes(*layer) : WrittenShapes{};
    const WrittenShapes& written = converted == s.converted.end() ? earlier : converted->second;
    // A slip of the zone would put the layer a thousand kilometres away,
    // and a marked layer is not marked again.
    if (const WrittenZone found = ZoneOf(written); found.zone != zone)
        throw HostError(
            hr::kFail, LayerText(*layer) + " holds eastings from " + Metres(found.least) + " to " +
                           Metres(found.greatest) + " m, " +
                           (found.zone ? "MSK-74 zone " + to_string(found.zone) + "'s" : "not all of one MSK-74 zone") +
                           ", so it is not marked as zone " + to_string(zone) + " (nothing was written)");
    if (layer->isEditable() && layer->isModified())
        throw HostError(hr::kFail, LayerText(*layer) +
                                       " holds unsaved edits of its own; save or discard them in QGIS, then mark it "
                                       "(nothing was written)");
    const Table table = s.TableOfLayer(*layer);
    // Layers on the same table (another filter, another name) share its numbers.
    std::vector<QgsVectorLayer*> sharing;
    for (QgsMapLayer* other : s.project->mapLayers())
        if (auto* vector = qobject_cast<QgsVectorLayer*>(other);
            vector && vector != layer && s.TableOfLayer(*vector).key == table.key)
            sharing.push_back(vector);
    for (const auto& [key, copy] : s.changed)
        if (key.first == layerId || std::any_of(sharing.begin(), sharing.end(),
                                                [&](QgsVectorLayer* other) { return other->id() == key.first; }))
            throw HostError(hr::kFail, LayerText(*layer) + " holds a client's writes not committed yet (object " +
                                           copy->id + "); commit them first (nothing was written)");
    // GDAL reads a table's rows by their key, which QGIS's fids are not
    // for a bigint key.
    WrittenShapes byKey;
    const State::Keys* keys = s.KeysOf(*layer);
    if (keys && !keys->integer)
        throw HostError(hr::kFail, LayerText(*layer) +
                                       ": marking a PostGIS table needs a single integer key, by which GDAL finds its "
                                       "rows; this one is keyed otherwise (nothing was written)");
    static const WrittenShapes kNone;
    const WrittenShapes& exact = converted == s.converted.end() ? kNone : converted->second;
    if (keys)
        for (const auto& [fid, shapes] : exact)
            if (auto key = keys->keyOf.find(fid); key != keys->keyOf.end()) byKey[std::stoll(key->second)] = shapes;
    s.committing = s.marking = true;
    try {
        MarkLayerAs(*layer, form.falseEasting, keys ? byKey : exact, zone);
    } catch (...) {
        s.committing = s.marking = false;
        s.readAhead.erase(layerId);
        throw;
    }
    s.committing = s.marking = false;
    s.readAhead.erase(layerId);
    if (converted != s.converted.end()) s.converted.erase(converted);
    s.convertedTables.erase(table.key);
    ++s.standing;
    const auto before = s.convertedSources.size();
    std::erase_if(s.convertedSources, [&](const QString& source) {
        const int bar = source.indexOf(QLatin1Char('|'));
        return TableOf(source.left(bar), source.mid(bar + 1)).key == table.key;
    });
    if (s.convertedSources.size() != before) s.KeepSources();
    // The other layers on the table show it in the zone's CRS too.
    for (QgsVectorLayer* other : sharing) {
        s.converted.erase(other->id());
        s.readAhead.erase(other->id());
        if (QgsVectorDataProvider* provider = other->dataProvider()) provider->reloadData();
        other->setCrs(layer->crs());
        other->reload();
        other->updateExtents(true);
        other->triggerRepaint();
    }
}

}  // namespace qgishost
