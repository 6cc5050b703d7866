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
#include "host/Tavrel_TLB.h"
#include "hostmodel/model/Model.h"

namespace qgishost {

using gishost::MapObject;
using tavrel::HostError;
namespace hr = tavrel::hr;
using std::string;

namespace {

string LayerText(const QgsVectorLayer& layer) {
    return "Layer '" + gishost::Excerpt(layer.name().toStdString()) + "' (" + layer.id().toStdString() + ")";
}

// A written vertex stands for the file's one when it gives the same number
// there; then it is the exact value.
void TakeWritten(MapObject& read, const std::vector<gishost::Shape>& written, double falseEasting) {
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
                                                                               const WrittenShapes& written,
                                                                               int zone) {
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
            throw HostError(hr::kDiskFull, where + ": the disk is full: no space left for " + log->Shown() + " (" + what +
                                           ": " + full + "); free some space and mark the layer again");
    throw HostError(hr::kFail, where + ": " + what + (said.empty() ? "" : ": " + said));
}

// A statement in the data source's own SQL; GDAL reports its failure.
void Sql(GDALDataset& ds, const string& sql, const string& where) {
    CPLErrorReset();
    if (OGRLayer* result = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr)) ds.ReleaseResultSet(result);
    Check(CPLGetLastErrorType() < CE_Failure, where, "the data source refused \"" + sql.substr(0, 60) + "…\"");
}

string Literal(const string& text) {
    string out = "'";
    for (char c : text) out += c == '\'' ? "''" : string(1, c);
    return out + "'";
}

string Identifier(const string& name) {
    string out = "\"";
    for (char c : name) out += c == '"' ? "\"\"" : string(1, c);
    return out + "\"";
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
    const string table = Literal(ogr.GetName());
    int64_t id =
        ScalarOf(ds, "SELECT srs_id FROM gpkg_spatial_ref_sys WHERE definition = " + Literal(definition), where);
    if (id == 0) {
        id = std::max<int64_t>(100000, ScalarOf(ds, "SELECT MAX(srs_id) FROM gpkg_spatial_ref_sys", where) + 1);
        const string number = std::to_string(id);
        Sql(ds,
            "INSERT INTO gpkg_spatial_ref_sys (srs_name, srs_id, organization, organization_coordsys_id, definition) "
            "VALUES (" +
                Literal(srs.GetName() ? srs.GetName() : "MSK-74") + ", " + number + ", 'NONE', " + number + ", " +
                Literal(definition) + ")",
            where);
    }
    const string number = std::to_string(id);
    Sql(ds, "UPDATE gpkg_geometry_columns SET srs_id = " + number + " WHERE lower(table_name) = lower(" + table + ")",
        where);
    Sql(ds, "UPDATE gpkg_contents SET srs_id = " + number + " WHERE lower(table_name) = lower(" + table + ")", where);
    const string column = Identifier(ogr.GetGeometryColumn());
    Sql(ds,
        "UPDATE " + Identifier(ogr.GetName()) + " SET " + column + " = SetSRID(" + column + ", " + number + ") WHERE " +
            column + " IS NOT NULL",
        where);
    // The layer's extent is the new coordinates' alone, not grown from the old.
    Sql(ds, string("RECOMPUTE EXTENT ON ") + ogr.GetName(), where);
}

// The zone's row found or added in spatial_ref_sys (in the range PostGIS
// leaves to users), and the table's geometry column moved onto it.
void SetPostgisCrs(GDALDataset& ds, const string& table, const string& column, const OGRSpatialReference& srs,
                   const string& where) {
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    const string definition = wkt ? wkt : "";
    CPLFree(wkt);
    char* proj = nullptr;
    srs.exportToProj4(&proj);
    const string proj4 = proj ? proj : "";
    CPLFree(proj);
    int64_t id = ScalarOf(ds, "SELECT srid FROM spatial_ref_sys WHERE srtext = " + Literal(definition), where);
    if (id == 0) {
        id = ScalarOf(
            ds, "SELECT COALESCE(MAX(srid), 909999) + 1 FROM spatial_ref_sys WHERE srid BETWEEN 910000 AND 998999",
            where);
        Sql(ds,
            "INSERT INTO spatial_ref_sys (srid, auth_name, auth_srid, srtext, proj4text) VALUES (" +
                std::to_string(id) + ", 'MSK74', " + std::to_string(id) + ", " + Literal(definition) + ", " +
                Literal(proj4) + ")",
            where);
    }
    const auto dot = table.find('.');
    Sql(ds,
        "SELECT UpdateGeometrySRID(" + Literal(table.substr(0, dot)) + ", " + Literal(table.substr(dot + 1)) + ", " +
            Literal(column) + ", " + std::to_string(id) + ")",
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
    const string name = Identifier(table.substr(0, dot)) + "." + Identifier(table.substr(dot + 1));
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
        Literal(name) + ")";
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
                SetPostgisCrs(*ds, source.layerName, ogr->GetGeometryColumn(), srs, where);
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
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    const QString crsWkt = QString::fromUtf8(wkt ? wkt : "");
    CPLFree(wkt);
    if (QgsVectorDataProvider* provider = layer.dataProvider()) provider->reloadData();
    layer.setCrs(QgsCoordinateReferenceSystem::fromWkt(crsWkt));
    layer.reload();
    layer.updateExtents(true);
    layer.triggerRepaint();
}

}  // namespace qgishost
