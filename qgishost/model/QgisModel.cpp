#include "qgishost/model/QgisModel.h"

#include <QFileInfo>
#include <QPointer>

#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <qgsdatasourceuri.h>
#include <qgsfeature.h>
#include <qgsfeatureiterator.h>
#include <qgsfeaturerequest.h>
#include <qgsgeometry.h>
#include <qgslayertree.h>
#include <qgslayertreegroup.h>
#include <qgslayertreelayer.h>
#include <qgsproject.h>
#include <qgsproviderregistry.h>
#include <qgsrasterlayer.h>
#include <qgsvectordataprovider.h>
#include <qgsvectorlayer.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geodesy/Domain.h"
#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/Domain.h"
#include "gis/Gdal.h"
#include "gis/Geometry.h"
#include "hostmodel/model/Model.h"
#include "qgishost/model/Mark.h"

namespace qgishost {

using namespace tavrel;
using gishost::MapObject;
using std::int32_t;
using std::make_shared;
using std::shared_ptr;
using std::string;
using std::to_string;

namespace {

string Utf8(const QString& text) { return text.toStdString(); }

string Quoted(const QString& text) { return "'" + gishost::Excerpt(Utf8(text)) + "'"; }

// A text as a piece of a bus path: letters and digits as they are, every
// other byte as "_" and two hex digits.
string PathSafe(const string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

string FidText(qint64 fid) { return fid < 0 ? "m" + to_string(-fid) : to_string(fid); }

bool SameBits(const Vertex& a, const Vertex& b) {
    return std::bit_cast<std::uint64_t>(a.X) == std::bit_cast<std::uint64_t>(b.X) &&
           std::bit_cast<std::uint64_t>(a.Y) == std::bit_cast<std::uint64_t>(b.Y) &&
           std::bit_cast<std::uint64_t>(a.Extra) == std::bit_cast<std::uint64_t>(b.Extra);
}

template <typename Vector>
int32_t CountOf(const Vector& items) {
    return static_cast<int32_t>(items.size());
}

string LayerText(const QgsMapLayer& layer) { return "Layer " + Quoted(layer.name()) + " (" + Utf8(layer.id()) + ")"; }

// How a layer's CRS maps onto the stored form: its false easting and axial
// meridian, or why it cannot.
struct StoredForm {
    double falseEasting = 0;
    double meridian = 0;  // degrees
    bool unknown = false;  // QGIS knows no CRS of the layer
    string refusal;  // empty: the CRS is SK-42 Gauss–Krüger
};

StoredForm StoredFormOf(const QgsCoordinateReferenceSystem& crs) {
    gis::UseGdal();
    OGRSpatialReference srs;
    const string wkt = Utf8(crs.toWkt(QgsCoordinateReferenceSystem::WKT_PREFERRED_GDAL));
    if (!crs.isValid() || srs.importFromWkt(wkt.c_str()) != OGRERR_NONE)
        return {0, 0, !crs.isValid(), "it has no CRS GDAL reads; the host needs SK-42 Gauss–Krüger"};
    try {
        const gis::SourceCrs source = gis::CheckSourceCrs(srs);
        return {source.falseEasting, source.centralMeridian, false, {}};
    } catch (const gis::GisError& e) {
        return {0, 0, false, e.what()};
    }
}

string Metres(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// The table a layer reads, whatever filter it has: a file (and its layer),
// a database's table. Layers on one table share its key.
struct Table {
    QString key;
    string text;  // for messages: "table 'roads' of /data/city.gpkg"
};

Table TableOf(const QString& provider, const QString& source) {
    if (provider == QLatin1String("ogr")) {
        const QVariantMap parts = QgsProviderRegistry::instance()->decodeUri(provider, source);
        QString path = parts.value(QStringLiteral("path")).toString();
        if (const QFileInfo info(path); info.exists()) path = info.canonicalFilePath();
        QString layer = parts.value(QStringLiteral("layerName")).toString();
        if (layer.isEmpty() && parts.contains(QStringLiteral("layerId")))
            layer = QLatin1Char('#') + parts.value(QStringLiteral("layerId")).toString();
        // A shapefile is one table whatever layer name the source adds.
        if (path.endsWith(QLatin1String(".shp"), Qt::CaseInsensitive)) return {provider + '|' + path, Utf8(path)};
        return {provider + '|' + path + '|' + layer.toLower(),
                "table " + Quoted(layer) + " of " + Utf8(path)};
    }
    if (provider == QLatin1String("postgres")) {
        const QgsDataSourceUri uri(source);
        const QString schema = uri.schema().isEmpty() ? QStringLiteral("public") : uri.schema();
        const QString database = uri.service().isEmpty()
                                     ? uri.host() + ':' + uri.port() + '/' + uri.database()
                                     : QStringLiteral("service=") + uri.service() + '/' + uri.database();
        return {provider + '|' + database + '|' + schema + '.' + uri.table(),
                "table " + Quoted(schema + '.' + uri.table()) + " of database " + Quoted(uri.database())};
    }
    return {provider + '|' + source, Utf8(source)};
}

Table TableOf(const QgsVectorLayer& layer) { return TableOf(layer.providerType(), layer.source()); }

// The MSK-74 zone (from 1) whose domain a stored vertex lies in when read
// as that zone's numbers, or 0: numbers the tool wrote already.
int Msk74ZoneOf(const Vertex& v) {
    int n = 1;
    for (const geodesy::ZoneRow& zone : geodesy::Msk74Zones) {
        const double x = static_cast<double>(v.X + geodesy::ZoneFalseNorthing - gis::kNorthingBase);
        if (geodesy::InSourceDomain(x, v.Y - geodesy::ZoneFalseEasting(zone), zone.meridian)) return n;
        ++n;
    }
    return 0;
}

// The fields that feed Text1, Text2, Number1, Number2, as the import
// chooses them: the first two text and the first two numeric fields of the
// data source's own (not a provider's FID column, not joined or virtual
// fields).
struct Feeds {
    int text[2] = {-1, -1};
    int number[2] = {-1, -1};
};

Feeds FeedsOf(const QgsVectorLayer& layer) {
    const QgsFields fields = layer.fields();
    // A single integer key column (a GeoPackage's fid, a PostGIS table's
    // serial key) is what GDAL makes the FID, not a field.
    const QgsVectorDataProvider* provider = layer.dataProvider();
    const QgsAttributeList keys = provider ? provider->pkAttributeIndexes() : QgsAttributeList{};
    const int fidKey = keys.size() == 1 && provider->fields().at(keys[0]).isNumeric() &&
                               provider->fields().at(keys[0]).type() != QVariant::Double
                           ? keys[0]
                           : -1;
    Feeds feeds;
    int texts = 0, numbers = 0;
    for (int i = 0; i < fields.count(); ++i) {
        if (fields.fieldOrigin(i) != QgsFields::OriginProvider || fields.fieldOriginIndex(i) == fidKey) continue;
        const QgsField& field = fields.at(i);
        if (field.type() == QVariant::String && texts < 2)
            feeds.text[texts++] = i;
        else if (field.isNumeric() && numbers < 2)
            feeds.number[numbers++] = i;
    }
    return feeds;
}

// The layer's feature IDs in order.
std::vector<qint64> FidsOf(QgsVectorLayer& layer) {
    QgsFeatureRequest request;
    request.setFlags(QgsFeatureRequest::NoGeometry).setNoAttributes();
    std::vector<qint64> fids;
    QgsFeature feature;
    for (QgsFeatureIterator it = layer.getFeatures(request); it.nextFeature(feature);) fids.push_back(feature.id());
    std::sort(fids.begin(), fids.end());
    return fids;
}

// A PostGIS table keyed by anything but an int4 (a bigint, a text, several
// columns) gets QGIS's fids in the order its rows are first read: they
// change with QGIS's restarts and with the table's row order, which every
// UPDATE moves. Its objects are named by the key: the key's columns then,
// else none (the fid is the key: an int4 key, a file's FID).
QgsAttributeList NamingKeyOf(const QgsVectorLayer& layer) {
    const QgsVectorDataProvider* provider = layer.dataProvider();
    if (!provider || provider->name() != QLatin1String("postgres")) return {};
    const QgsAttributeList keys = provider->pkAttributeIndexes();
    if (keys.isEmpty() || (keys.size() == 1 && provider->fields().at(keys[0]).type() == QVariant::Int)) return {};
    QgsAttributeList columns;
    for (int key : keys) columns << layer.fields().indexFromName(provider->fields().at(key).name());
    return columns;
}

// Whether the layer's objects are named by a single integer column (a
// bigint key): then its key is the FID GDAL reads the table by.
bool NamedByInteger(const QgsVectorLayer& layer, const QgsAttributeList& columns) {
    return columns.size() == 1 && layer.fields().at(columns[0]).type() == QVariant::LongLong;
}

// A row's key as its object ID ends: the value's text, several columns'
// joined by ',' (each with '%' and ',' escaped); empty when a column is
// null (a row the user added and has not saved).
string KeyText(const QgsFeature& feature, const QgsAttributeList& columns) {
    string text;
    for (int n = 0; n < columns.size(); ++n) {
        const QVariant value = feature.attribute(columns[n]);
        if (value.isNull()) return {};
        const string part = Utf8(value.toString());
        if (n > 0) text += ',';
        if (columns.size() == 1) {
            text += part;
            continue;
        }
        for (char c : part) text += c == '%' ? "%25" : c == ',' ? "%2C" : string(1, c);
    }
    return text;
}

// A data source as the store keeps it: the provider and its source, a
// database's password left out.
QString SourceKey(const QgsVectorLayer& layer) {
    QString source = layer.source();
    if (layer.providerType() == QLatin1String("postgres")) {
        QgsDataSourceUri uri(source);
        uri.setPassword(QString());
        source = uri.uri(false);
    }
    return layer.providerType() + QLatin1Char('|') + source;
}

// "<layer id>.<rest>" into its two parts, the layer being one of project's
// (a key's text may hold dots).
std::optional<std::pair<QString, string>> SplitObjectId(const QgsProject& project, const string& id) {
    for (auto dot = id.find('.'); dot != string::npos && dot > 0; dot = id.find('.', dot + 1)) {
        const QString layerId = QString::fromStdString(id.substr(0, dot));
        if (project.mapLayer(layerId)) return std::pair{layerId, id.substr(dot + 1)};
    }
    return std::nullopt;
}

// A fid as ObjectId writes it.
std::optional<qint64> ParseFid(const string& text) {
    qint64 fid = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, fid);
    if (error != std::errc() || at != end || text.empty()) return std::nullopt;
    return fid;
}

}  // namespace

// A feature as the host holds it: its shapes in the stored form (the
// working copy, writes included) and what was committed of each vertex
// written since.
struct FeatureCopy {
    QString layerId;
    qint64 fid = 0;
    string id, layerText;
    MapObject object;
    string refusal;  // why its geometry cannot be held; empty if it can
    StoredForm form;
    struct Pending {
        Vertex committed;
        string client;
    };
    // By shape, part and vertex index.
    std::map<std::tuple<int32_t, int32_t, int32_t>, Pending> pending;
    // Why a vertex read from QGIS lies outside the series' domain (empty:
    // none does), found at the first vertex read.
    bool domainChecked = false;
    string domainRefusal;
    // The conversions' state and client the layer was last found readable at.
    std::uint64_t standingAt = 0;
    string standingClient;
};

// A table converted since it was last marked: by this session's run of a
// client through one layer, or by an earlier run.
struct ConvertedTable {
    QString layerId;  // the layer this session's run converted it through; empty: a session before
    std::optional<string> run;  // the client while its run lasts
    string text;
};

struct QgisModel::State : hostmodel::Backend {
    QgsProject* project = nullptr;
    shared_ptr<MapCanvasView> canvas;
    string client;
    // One copy a feature while anyone holds it; those with writes are held here.
    std::map<std::pair<QString, qint64>, std::weak_ptr<FeatureCopy>> copies;
    std::size_t sweepAt = 1024;  // copies' size at which the dead ones go
    std::map<std::pair<QString, qint64>, shared_ptr<FeatureCopy>> changed;
    // A key for every layer-tree node met, for good.
    struct NodeKey {
        QPointer<QgsLayerTreeNode> node;
        std::uint64_t serial;
    };
    std::unordered_map<const QgsLayerTreeNode*, NodeKey> nodeKeys;
    std::uint64_t nodeSerials = 0;
    // Features read ahead, by layer: reading one at a time costs QGIS an
    // iterator each (4–5 ms once a commit has closed the source's
    // connections). Any change of the layer in QGIS, a commit of ours and
    // age make them go.
    struct ReadAhead {
        std::vector<qint64> fids;  // the layer's, in order
        std::unordered_map<qint64, QgsFeature> features;
        std::chrono::steady_clock::time_point at;
    };
    std::map<QString, ReadAhead> readAhead;
    // The keys and fids of each layer whose objects are named by a key
    // (NamingKeyOf), dropped with what was read ahead.
    struct Keys {
        std::vector<std::pair<string, qint64>> ordered;  // key and fid, in the key's order
        std::unordered_map<string, qint64> fidOf;
        std::unordered_map<qint64, string> keyOf;
        bool integer = false;  // a single bigint column: the key is GDAL's FID
    };
    std::map<QString, Keys> keys;
    std::unique_ptr<QObject> watcher = std::make_unique<QObject>();  // owns the connections to layers' signals
    std::set<QString> watched;
    bool committing = false;
    // A marking serves QGIS's timers while it waits for a table's lock; a
    // call that comes in by one of them (a client's, another marking)
    // would work on what the marking is changing.
    bool marking = false;
    void RefuseWhileMarking() const {
        if (marking) throw HostError(hr::kFail, "QGIS is marking a layer; call again once it is done");
    }

    // What clients committed to each layer since it was last marked, and
    // the data sources (SourceKey) converted since, this session's and
    // those the store kept.
    std::map<QString, WrittenShapes> converted;
    std::set<QString> convertedSources;
    ConvertedStore store;
    // The same by table (TableOf), with the run that converted each; every
    // change of it counts in standing.
    std::map<QString, ConvertedTable> convertedTables;
    std::uint64_t standing = 1;
    // Each layer's table, found again when its source changes.
    std::map<QString, std::pair<QString, Table>> tables;
    // The layer each client asked the meridian of, by table: a command asks
    // for every layer it will touch before it writes, so two layers on one
    // table are found while nothing is written yet.
    std::map<std::pair<string, QString>, QString> askedTables;

    void KeepSources() {
        if (store.save) store.save(QStringList(convertedSources.begin(), convertedSources.end()));
    }
    const Table& TableOfLayer(const QgsVectorLayer& layer) {
        const QString source = layer.source();
        auto it = tables.find(layer.id());
        if (it == tables.end() || it->second.first != source)
            it = tables.insert_or_assign(layer.id(), std::pair{source, TableOf(layer)}).first;
        return it->second.second;
    }
    bool Converted(const QgsVectorLayer& layer) {
        return converted.count(layer.id()) || convertedTables.count(TableOfLayer(layer).key);
    }
    // Throws when the layer's table was converted and not marked since: by
    // an earlier run, or by this client's run through another layer.
    void CheckStanding(QgsVectorLayer& layer);
    // Throws when this client asked of another layer on the same table.
    void CheckAskedOnce(QgsVectorLayer& layer);
    void CheckStanding(FeatureCopy& copy) {
        if (copy.standingAt == standing && copy.standingClient == client) return;
        if (auto* layer = qobject_cast<QgsVectorLayer*>(project->mapLayer(copy.layerId))) CheckStanding(*layer);
        copy.standingAt = standing;
        copy.standingClient = client;
    }
    // The zone the layer's converted numbers are of, 0 when not all of one;
    // from its first features alone when sampled.
    int ZoneOfConverted(QgsVectorLayer& layer, bool sampled);
    // Every vertex of the layer in the stored form, by fid: what a layer
    // converted in an earlier session holds (its first features alone when
    // limit is not 0).
    WrittenShapes StoredShapes(QgsVectorLayer& layer, std::size_t limit = 0);

    // Each layer's stored form, checked again when its CRS changes.
    std::map<QString, std::pair<QgsCoordinateReferenceSystem, StoredForm>> forms;

    const StoredForm& FormOf(const QgsVectorLayer& layer) {
        const QgsCoordinateReferenceSystem crs = layer.crs();
        auto it = forms.find(layer.id());
        if (it == forms.end() || !(it->second.first == crs))
            it = forms.insert_or_assign(layer.id(), std::pair{crs, StoredFormOf(crs)}).first;
        return it->second.second;
    }

    std::uint64_t NodeSerial(QgsLayerTreeNode* node) {
        auto it = nodeKeys.find(node);
        if (it == nodeKeys.end() || it->second.node.isNull())
            it = nodeKeys.insert_or_assign(node, NodeKey{node, ++nodeSerials}).first;
        return it->second.serial;
    }

    std::vector<QgsLayerTreeNode*> TopNodes() const {
        const auto children = project->layerTreeRoot()->children();
        return {children.begin(), children.end()};
    }

    QgsVectorLayer* VectorLayer(const string& id) const {
        QgsMapLayer* layer = project->mapLayer(QString::fromStdString(id));
        if (!layer) throw HostError(hr::kInvalidArg, "Unknown layer ID '" + gishost::Excerpt(id) + "'");
        auto* vector = qobject_cast<QgsVectorLayer*>(layer);
        if (!vector) throw HostError(hr::kInvalidArg, LayerText(*layer) + " is not a vector layer");
        return vector;
    }

    shared_ptr<FeatureCopy> Feature(const string& id);
    const Keys* KeysOf(QgsVectorLayer& layer);
    // The object's ID of the feature; every object's of the layer, in order.
    string IdOf(QgsVectorLayer& layer, qint64 fid);
    std::vector<string> IdsOf(QgsVectorLayer& layer);
    void Read(QgsVectorLayer& layer, qint64 fid, FeatureCopy& copy);
    std::optional<QgsFeature> Fetch(QgsVectorLayer& layer, qint64 fid);
    void Watch(QgsVectorLayer& layer);
    void Write(FeatureCopy& copy, int32_t s, int32_t p, int32_t i, const Vertex& value);

    // The backend: one map project, the QGIS project, whose maps and map
    // entries are the layer tree's top-level nodes.
    void BeforeCall() override { RefuseWhileMarking(); }
    int32_t ProjectCount() override { return 1; }
    int32_t MapCount(int32_t) override { return CountOf(TopNodes()); }
    shared_ptr<hostmodel::MapOf> MapAt(int32_t, int32_t index) override;
    int32_t EntryCount() override { return CountOf(TopNodes()); }
    shared_ptr<hostmodel::EntryOf> EntryAt(int32_t index) override;
    shared_ptr<hostmodel::LayerOf> FilterLayer(const string& id) override;
    shared_ptr<hostmodel::ObjectOf> Object(const string& id) override;
    void Commit() override;
    const std::vector<string>& Selection() override;
    hostmodel::DeviceBounds Device() override;
    WorldPoint DeviceToWorld(int32_t x, int32_t y) override;
    const MapCanvasView& Canvas() const {
        if (!canvas) throw HostError(hr::kFail, "QGIS shows no map canvas");
        return *canvas;
    }
    std::vector<string> selection;  // as Selection last read it
};

// The feature's copy: the one with writes as it stands, else read anew
// from its layer (a copy someone holds is refreshed in place).
shared_ptr<FeatureCopy> QgisModel::State::Feature(const string& id) {
    const auto unknown = [&id] {
        return HostError(hr::kInvalidArg, "Unknown object ID '" + gishost::Excerpt(id) + "'");
    };
    const auto split = SplitObjectId(*project, id);
    if (!split) throw unknown();
    auto* layer = qobject_cast<QgsVectorLayer*>(project->mapLayer(split->first));
    if (!layer) throw unknown();
    std::optional<qint64> fid;
    if (const Keys* named = KeysOf(*layer)) {
        if (const auto it = named->fidOf.find(split->second); it != named->fidOf.end()) fid = it->second;
    } else {
        fid = ParseFid(split->second);
    }
    if (!fid) throw unknown();
    const std::pair<QString, qint64> key{split->first, *fid};
    if (auto it = changed.find(key); it != changed.end()) return it->second;
    shared_ptr<FeatureCopy> copy = copies[key].lock();
    if (!copy) copy = make_shared<FeatureCopy>();
    Read(*layer, *fid, *copy);
    copies[key] = copy;
    // A run reads every feature once: the copies nobody holds go now and then.
    if (copies.size() >= sweepAt) {
        std::erase_if(copies, [](const auto& entry) { return entry.second.expired(); });
        sweepAt = std::max<std::size_t>(1024, copies.size() * 2);
    }
    return copy;
}

void QgisModel::State::Read(QgsVectorLayer& layer, qint64 fid, FeatureCopy& copy) {
    const string id = IdOf(layer, fid);
    const std::optional<QgsFeature> fetched = Fetch(layer, fid);
    if (!fetched) throw HostError(hr::kInvalidArg, "Unknown object ID '" + gishost::Excerpt(id) + "'");
    const QgsFeature& feature = *fetched;
    copy.layerId = layer.id();
    copy.fid = fid;
    copy.id = id;
    copy.layerText = LayerText(layer);
    copy.form = FormOf(layer);
    copy.refusal.clear();
    copy.domainChecked = false;
    copy.domainRefusal.clear();
    MapObject& object = copy.object;
    object = MapObject{};
    object.id = id;
    const Feeds feeds = FeedsOf(layer);
    auto value = [&](int i) { return i >= 0 ? feature.attribute(i) : QVariant(); };
    object.text1 = value(feeds.text[0]).isNull() ? "" : Utf8(value(feeds.text[0]).toString());
    object.text2 = value(feeds.text[1]).isNull() ? "" : Utf8(value(feeds.text[1]).toString());
    object.number1 = value(feeds.number[0]).isNull() ? 0 : value(feeds.number[0]).toDouble();
    object.number2 = value(feeds.number[1]).isNull() ? 0 : value(feeds.number[1]).toDouble();
    if (!feature.hasGeometry()) return;
    const QByteArray wkb = feature.geometry().asWkb();
    OGRGeometry* parsed = nullptr;
    if (OGRGeometryFactory::createFromWkb(wkb.constData(), nullptr, &parsed, wkb.size(), wkbVariantIso) !=
        OGRERR_NONE) {
        copy.refusal = "its geometry is not one GDAL reads";
        return;
    }
    const std::unique_ptr<OGRGeometry> geometry(parsed);
    object.geometryType = static_cast<std::uint32_t>(geometry->getGeometryType());
    std::size_t inexact = 0;
    if (auto refusal = gis::GeometryReader(copy.form.falseEasting, inexact).Read(*geometry, object)) {
        copy.refusal = refusal->why;
        object.shapes.clear();
    }
}

const QgisModel::State::Keys* QgisModel::State::KeysOf(QgsVectorLayer& layer) {
    const QgsAttributeList columns = NamingKeyOf(layer);
    if (columns.isEmpty()) return nullptr;
    Watch(layer);
    auto [it, added] = keys.try_emplace(layer.id());
    if (added) {
        Keys& named = it->second;
        named.integer = NamedByInteger(layer, columns);
        QgsFeatureRequest request;
        request.setFlags(QgsFeatureRequest::NoGeometry).setSubsetOfAttributes(columns);
        // Numbers in their order (read once, not at each comparison), texts
        // in their bytes'.
        std::vector<std::pair<qint64, std::size_t>> numbers;
        QgsFeature feature;
        for (QgsFeatureIterator at = layer.getFeatures(request); at.nextFeature(feature);) {
            string key = KeyText(feature, columns);
            if (key.empty()) continue;  // not saved yet: no key
            named.fidOf[key] = feature.id();
            named.keyOf[feature.id()] = key;
            if (named.integer) numbers.emplace_back(feature.attribute(columns[0]).toLongLong(), named.ordered.size());
            named.ordered.emplace_back(std::move(key), feature.id());
        }
        if (named.integer) {
            std::sort(numbers.begin(), numbers.end());
            std::vector<std::pair<string, qint64>> ordered;
            ordered.reserve(numbers.size());
            for (const auto& [number, at] : numbers) ordered.push_back(std::move(named.ordered[at]));
            named.ordered = std::move(ordered);
        } else {
            std::sort(named.ordered.begin(), named.ordered.end());
        }
    }
    return &it->second;
}

string QgisModel::State::IdOf(QgsVectorLayer& layer, qint64 fid) {
    if (const Keys* named = KeysOf(layer)) {
        const auto it = named->keyOf.find(fid);
        if (it != named->keyOf.end()) return Utf8(layer.id()) + "." + it->second;
    }
    return ObjectId(layer.id(), fid);
}

std::vector<string> QgisModel::State::IdsOf(QgsVectorLayer& layer) {
    std::vector<string> ids;
    if (const Keys* named = KeysOf(layer)) {
        for (const auto& [key, fid] : named->ordered) ids.push_back(Utf8(layer.id()) + "." + key);
    } else {
        for (qint64 fid : FidsOf(layer)) ids.push_back(ObjectId(layer.id(), fid));
    }
    return ids;
}

namespace {

constexpr std::size_t kReadAhead = 256;
constexpr auto kReadAheadLife = std::chrono::seconds(2);

}  // namespace

// The feature as QGIS has it now, read with those after it in fid order;
// each read ahead is handed out once. No reference into readAhead is held
// across a call into QGIS, whose signals may drop it.
std::optional<QgsFeature> QgisModel::State::Fetch(QgsVectorLayer& layer, qint64 fid) {
    Watch(layer);
    const QString id = layer.id();
    const auto now = std::chrono::steady_clock::now();
    if (auto it = readAhead.find(id); it != readAhead.end() && now - it->second.at <= kReadAheadLife) {
        if (auto found = it->second.features.extract(fid)) return std::move(found.mapped());
    } else {
        std::vector<qint64> fids = FidsOf(layer);
        readAhead.insert_or_assign(id, ReadAhead{std::move(fids), {}, now});
    }
    QgsFeatureIds wanted;
    if (auto it = readAhead.find(id); it != readAhead.end()) {
        const auto& fids = it->second.fids;
        for (auto at = std::lower_bound(fids.begin(), fids.end(), fid);
             at != fids.end() && wanted.size() < static_cast<int>(kReadAhead); ++at)
            wanted.insert(*at);
    }
    // A feature the list does not know (added since) is read alone.
    if (!wanted.contains(fid)) wanted = {fid};
    std::unordered_map<qint64, QgsFeature> features;
    QgsFeature feature;
    for (QgsFeatureIterator it = layer.getFeatures(QgsFeatureRequest(wanted)); it.nextFeature(feature);)
        features.emplace(feature.id(), feature);
    auto found = features.extract(fid);
    if (auto it = readAhead.find(id); it != readAhead.end()) it->second.features = std::move(features);
    if (!found || !found.mapped().isValid()) return std::nullopt;
    return std::move(found.mapped());
}

// Whatever changes a layer in QGIS drops what was read ahead of it.
void QgisModel::State::Watch(QgsVectorLayer& layer) {
    if (!watched.insert(layer.id()).second) return;
    const QString id = layer.id();
    // Our own commit drops only the features it wrote.
    auto forget = [this, id] {
        if (!committing) readAhead.erase(id);
        if (!committing) keys.erase(id);
    };
    QObject* context = watcher.get();
    QObject::connect(&layer, &QgsMapLayer::layerModified, context, forget);
    QObject::connect(&layer, &QgsMapLayer::dataChanged, context, forget);
    QObject::connect(&layer, &QgsMapLayer::dataSourceChanged, context, forget);
    QObject::connect(&layer, &QgsVectorLayer::afterCommitChanges, context, forget);
    QObject::connect(&layer, &QgsVectorLayer::afterRollBack, context, forget);
    QObject::connect(&layer, &QgsVectorLayer::subsetStringChanged, context, forget);
    QObject::connect(&layer, &QObject::destroyed, context, [this, id] {
        readAhead.erase(id);
        keys.erase(id);
        watched.erase(id);
    });
}

// A vertex written back to its committed value, bit for bit, has nothing
// left to commit.
void QgisModel::State::Write(FeatureCopy& copy, int32_t s, int32_t p, int32_t i, const Vertex& value) {
    Vertex& vertex = copy.object.shapes[s].parts[p].vertices[i];
    auto at = copy.pending.try_emplace({s, p, i}, FeatureCopy::Pending{vertex, {}}).first;
    vertex = value;
    if (SameBits(value, at->second.committed))
        copy.pending.erase(at);
    else
        at->second.client = client;
    const std::pair key{copy.layerId, copy.fid};
    if (copy.pending.empty())
        changed.erase(key);
    else
        changed.try_emplace(key, copies[key].lock());
}

namespace {

// The layers a commit writes, each with its changed features' geometries.
struct LayerWrite {
    QgsVectorLayer* layer;
    std::vector<std::pair<shared_ptr<FeatureCopy>, QgsGeometry>> features;
};

QgsGeometry GeometryOf(const FeatureCopy& copy) {
    using gis::GisError;
    try {
        const auto geometry = gis::GeometryBuilder(copy.object, {copy.form.falseEasting, gis::kNorthingBase})
                                  .Build(*copy.object.geometryType);
        QByteArray wkb(static_cast<int>(geometry->WkbSize()), '\0');
        geometry->exportToWkb(wkbNDR, reinterpret_cast<unsigned char*>(wkb.data()), wkbVariantIso);
        QgsGeometry result;
        result.fromWkb(wkb);
        return result;
    } catch (const GisError& e) {
        throw HostError(hr::kFail, copy.layerText + ", feature " + to_string(copy.fid) + ": " + e.what());
    }
}

// No edit session: the geometries go to the data source at once, one change
// each, without QGIS's edit buffer (whose session would reopen the source
// for every commit); the layer then redraws.
void WriteToProvider(LayerWrite& write) {
    QgsVectorLayer& layer = *write.layer;
    QgsVectorDataProvider* provider = layer.dataProvider();
    if (!provider || !(provider->capabilities() & QgsVectorDataProvider::ChangeGeometries))
        throw HostError(hr::kFail, LayerText(layer) + " cannot be edited (its data source is read-only)");
    QgsGeometryMap geometries;
    for (auto& [copy, geometry] : write.features) geometries.insert(copy->fid, geometry);
    if (!provider->changeGeometryValues(geometries)) {
        const QStringList errors = provider->errors();
        throw HostError(hr::kFail, LayerText(layer) + ": the data source refused the geometries" +
                                       (errors.isEmpty() ? "" : ": " + Utf8(errors.last())));
    }
    layer.updateExtents();
    layer.triggerRepaint();
}

// The user's own edit session, with nothing unsaved in it: committed
// through it and left open.
void WriteInEditSession(LayerWrite& write) {
    QgsVectorLayer& layer = *write.layer;
    for (auto& [copy, geometry] : write.features)
        if (!layer.changeGeometry(copy->fid, geometry, true)) {
            layer.rollBack(false);
            throw HostError(hr::kFail, LayerText(layer) + ": QGIS refused the geometry of feature " +
                                           to_string(copy->fid) + " (nothing of the layer was written)");
        }
    if (!layer.commitChanges(false)) {
        const string errors = Utf8(layer.commitErrors().join(QStringLiteral("; ")));
        layer.rollBack(false);
        throw HostError(hr::kFail, LayerText(layer) + ": the commit failed: " + errors);
    }
}

}  // namespace

// Every layer is checked before any is written: a layer holding the user's
// own unsaved edits is refused, since its commit would commit them too.
void QgisModel::State::Commit() {
    std::map<QString, LayerWrite> writes;
    for (const auto& [key, copy] : changed) {
        QgsMapLayer* mapLayer = project->mapLayer(key.first);
        auto* layer = qobject_cast<QgsVectorLayer*>(mapLayer);
        if (!layer)
            throw HostError(hr::kFail,
                            "Object " + copy->id + " cannot be committed: its layer is no longer in the project");
        if (layer->isEditable() && layer->isModified())
            throw HostError(hr::kFail, LayerText(*layer) +
                                           " holds unsaved edits of its own; save or discard them in QGIS, then "
                                           "run again (nothing was written)");
        writes.try_emplace(key.first, LayerWrite{layer, {}})
            .first->second.features.emplace_back(copy, GeometryOf(*copy));
    }
    for (auto& [id, write] : writes) {
        QgsVectorLayer& layer = *write.layer;
        committing = true;
        try {
            layer.isEditable() ? WriteInEditSession(write) : WriteToProvider(write);
        } catch (...) {
            committing = false;
            readAhead.erase(id);
            throw;
        }
        committing = false;
        auto ahead = readAhead.find(id);
        if (convertedSources.insert(SourceKey(layer)).second) KeepSources();
        // The writers' runs have converted the table; the first keeps it.
        const Table& table = TableOfLayer(layer);
        if (!convertedTables.count(table.key)) {
            string writer = client;
            for (auto& [copy, geometry] : write.features)
                if (!copy->pending.empty()) writer = copy->pending.begin()->second.client;
            convertedTables[table.key] = {layer.id(), writer, table.text};
            ++standing;
        }
        WrittenShapes& kept = converted[id];
        for (auto& [copy, geometry] : write.features) {
            kept[copy->fid] = copy->object.shapes;
            copy->pending.clear();
            changed.erase({copy->layerId, copy->fid});
            if (ahead != readAhead.end()) ahead->second.features.erase(copy->fid);
        }
    }
}

namespace {

// The first vertex QGIS served for the feature that lies outside the
// series' domain about the layer's meridian, said with where it lies and
// why it likely does; empty when every vertex lies inside. Nearly every
// vertex of real data passes the gate without the series.
string DomainRefusal(const FeatureCopy& copy) {
    const gis::DomainGate gate(copy.form.meridian);
    const auto& shapes = copy.object.shapes;
    for (std::size_t s = 0; s < shapes.size(); ++s)
        for (std::size_t p = 0; p < shapes[s].parts.size(); ++p) {
            const auto& vertices = shapes[s].parts[p].vertices;
            for (std::size_t i = 0; i < vertices.size(); ++i) {
                // What QGIS served, not what a client wrote over it.
                const auto pending = copy.pending.find({int32_t(s), int32_t(p), int32_t(i)});
                const Vertex& v = pending == copy.pending.end() ? vertices[i] : pending->second.committed;
                geodesy::DomainMiss miss{};
                if (gate.SurelyInside(v.X, v.Y) || geodesy::InSourceDomain(v.X, v.Y, copy.form.meridian, &miss))
                    continue;
                const string where = copy.layerText + ", feature " + to_string(copy.fid) + ", shape " + to_string(s) +
                                     ", part " + to_string(p) + ": ";
                const double easting = v.Y + copy.form.falseEasting, northing = v.X + gis::kNorthingBase;
                if (const int zone = Msk74ZoneOf(v))
                    return where + "vertex " + to_string(i) + " at easting " + gis::Number(easting) + ", northing " +
                           gis::Number(northing) + " " + geodesy::DomainText(miss) + "; likely its numbers are MSK-74 zone " +
                           to_string(zone) + "'s: the layer was converted already (nothing was written)";
                return where + gis::OutsideDomain(miss, i, copy.form.falseEasting, easting, northing) +
                       " (nothing was written)";
            }
        }
    return {};
}

// A feature with a vertex outside the domain stops the tool at its first
// vertex read, before anything of it is written.
void CheckDomain(FeatureCopy& copy) {
    if (!copy.domainChecked) {
        copy.domainRefusal = DomainRefusal(copy);
        copy.domainChecked = true;
    }
    if (!copy.domainRefusal.empty()) throw HostError(hr::kFail, copy.domainRefusal);
}

// A map's node, or an error once QGIS has removed it.
QgsLayerTreeNode& Alive(const QPointer<QgsLayerTreeNode>& node) {
    if (node.isNull()) throw HostError(hr::kFail, "The map is no longer in the project's layer tree");
    return *node;
}

// The vector layers of a top-level node, in layer-tree order.
std::vector<QgsVectorLayer*> VectorLayersOf(QgsLayerTreeNode& node) {
    std::vector<QgsVectorLayer*> layers;
    auto add = [&](QgsLayerTreeLayer* tree) {
        if (auto* layer = qobject_cast<QgsVectorLayer*>(tree->layer())) layers.push_back(layer);
    };
    if (QgsLayerTree::isGroup(&node))
        for (QgsLayerTreeLayer* tree : QgsLayerTree::toGroup(&node)->findLayers()) add(tree);
    else if (QgsLayerTree::isLayer(&node))
        add(QgsLayerTree::toLayer(&node));
    return layers;
}

// A group is a vector map, as a vector layer at the top is.
int32_t MapTypeOf(QgsLayerTreeNode& node) {
    if (QgsLayerTree::isGroup(&node)) return map_type::kVector;
    QgsMapLayer* layer = QgsLayerTree::isLayer(&node) ? QgsLayerTree::toLayer(&node)->layer() : nullptr;
    if (qobject_cast<QgsVectorLayer*>(layer)) return map_type::kVector;
    if (qobject_cast<QgsRasterLayer*>(layer)) return map_type::kRaster;
    return map_type::kOther;
}

// The handles below live as long as the served objects that hold them,
// which keep the state alive; what they stand for in QGIS is found alive
// at each call.

class LayerHandle final : public hostmodel::LayerOf {
public:
    LayerHandle(QgisModel::State& s, QgsVectorLayer* layer)
        : s_(s), key_("layer/" + PathSafe(Utf8(layer->id()))), layer_(layer) {}
    string Key() const override { return key_; }
    string ID() override { return Utf8(Layer().id()); }
    string Name() override { return Utf8(Layer().name()); }
    // The meridian a run must convert the layer's numbers from; refused for
    // a layer whose table holds converted numbers not marked yet.
    double AxialMeridian() override {
        QgsVectorLayer& layer = Layer();
        const StoredForm& form = s_.FormOf(layer);
        if (form.unknown) throw HostError(hr::kNotImpl, LayerText(layer) + ": QGIS knows no CRS of it");
        if (!form.refusal.empty()) throw HostError(hr::kFail, LayerText(layer) + ": " + form.refusal);
        s_.CheckStanding(layer);
        s_.CheckAskedOnce(layer);
        return form.meridian;
    }
    std::vector<string> ObjectIds() override { return s_.IdsOf(Layer()); }
    // The objects in the stored form, writes included: the layer's CRS must
    // be SK-42 Gauss–Krüger.
    void ForEachObject(const std::function<void(const string&, const MapObject&)>& visit) override {
        QgsVectorLayer& layer = Layer();
        const StoredForm& form = s_.FormOf(layer);
        if (!form.refusal.empty()) throw HostError(hr::kFail, LayerText(layer) + ": " + form.refusal);
        for (const string& id : s_.IdsOf(layer)) visit(id, s_.Feature(id)->object);
    }

private:
    QgsVectorLayer& Layer() const {
        if (layer_.isNull()) throw HostError(hr::kFail, "The layer is no longer in the project");
        return *layer_;
    }
    QgisModel::State& s_;
    string key_;
    QPointer<QgsVectorLayer> layer_;
};

class MapHandle final : public hostmodel::MapOf {
public:
    MapHandle(QgisModel::State& s, QgsLayerTreeNode* node)
        : s_(s), key_("map/" + to_string(s.NodeSerial(node))), node_(node) {}
    string Key() const override { return key_; }
    string Name() override { return Utf8(Alive(node_).name()); }
    int32_t Type() override { return MapTypeOf(Alive(node_)); }
    bool IsVector() override { return MapTypeOf(Alive(node_)) == map_type::kVector; }
    int32_t LayerCount() override { return CountOf(VectorLayersOf(Alive(node_))); }
    shared_ptr<hostmodel::LayerOf> LayerAt(int32_t index) override {
        return make_shared<LayerHandle>(s_, VectorLayersOf(Alive(node_)).at(index));
    }

private:
    QgisModel::State& s_;
    string key_;
    QPointer<QgsLayerTreeNode> node_;
};

class EntryHandle final : public hostmodel::EntryOf {
public:
    EntryHandle(QgisModel::State& s, QgsLayerTreeNode* node)
        : s_(s), key_("proj/entries/" + to_string(s.NodeSerial(node))), node_(node) {}
    string Key() const override { return key_; }
    shared_ptr<hostmodel::MapOf> Map() override { return make_shared<MapHandle>(s_, &Alive(node_)); }
    bool Visible() override { return Alive(node_).itemVisibilityChecked(); }

private:
    QgisModel::State& s_;
    string key_;
    QPointer<QgsLayerTreeNode> node_;
};

// A feature's copy; its parts are found again at each call, since the copy
// may have been read anew.
class ObjectHandle final : public hostmodel::ObjectOf {
public:
    ObjectHandle(QgisModel::State& s, shared_ptr<FeatureCopy> copy) : s_(s), copy_(std::move(copy)) {}
    string Key() const override { return "obj/" + PathSafe(Utf8(copy_->layerId)) + "/" + FidText(copy_->fid); }
    const MapObject& Data() const override { return copy_->object; }
    // Curves and M values stop the tool here, before anything is written.
    void CheckShapes() override {
        if (!copy_->refusal.empty())
            throw HostError(hr::kFail, copy_->layerText + ", feature " + to_string(copy_->fid) + ": " + copy_->refusal);
    }
    void CheckRead() override {
        CheckForm();
        s_.CheckStanding(*copy_);
        CheckDomain(*copy_);
    }
    void CheckWrite() override {
        CheckForm();
        s_.CheckStanding(*copy_);
    }
    void Write(int32_t shape, int32_t part, int32_t index, const Vertex& v) override {
        const string where = copy_->layerText + ", feature " + to_string(copy_->fid) + ", vertex " + to_string(index);
        if (!std::isfinite(v.X) || !std::isfinite(v.Y) || !std::isfinite(v.Extra))
            throw HostError(hr::kInvalidArg, where + ": a coordinate is not a finite number");
        if (std::fabs(v.X + gis::kNorthingBase) > gis::kCoordinateLimit || std::fabs(v.Y) > gis::kCoordinateLimit)
            throw HostError(hr::kInvalidArg, where + ": no plane coordinate of the zone");
        if (v.Extra != 0 && !OGR_GT_HasZ(static_cast<OGRwkbGeometryType>(copy_->object.geometryType.value_or(0))))
            throw HostError(hr::kInvalidArg, where + ": Extra " + gis::Number(v.Extra) + " into a geometry without Z");
        s_.Write(*copy_, shape, part, index, v);
    }
    shared_ptr<hostmodel::LayerOf> Layer() override {
        auto* layer = qobject_cast<QgsVectorLayer*>(s_.project->mapLayer(copy_->layerId));
        if (!layer) throw HostError(hr::kFail, "Object " + copy_->id + ": its layer is no longer in the project");
        return make_shared<LayerHandle>(s_, layer);
    }
    string ChangedText() const override {
        return copy_->layerText + ", feature " + to_string(copy_->fid) + " changed in QGIS";
    }

private:
    // A layer in another CRS stops the tool at its first vertex.
    void CheckForm() const {
        if (!copy_->form.refusal.empty()) throw HostError(hr::kFail, copy_->layerText + ": " + copy_->form.refusal);
    }
    QgisModel::State& s_;
    shared_ptr<FeatureCopy> copy_;
};

// The selected features of the vector layers in layer-tree order, each
// layer's in FID order; read anew at each call.
std::vector<string> SelectedIds(QgisModel::State& state) {
    QgsProject& project = *state.project;
    std::vector<string> ids;
    for (QgsLayerTreeLayer* tree : project.layerTreeRoot()->findLayers()) {
        auto* layer = qobject_cast<QgsVectorLayer*>(tree->layer());
        if (!layer) continue;
        std::vector<qint64> fids(layer->selectedFeatureIds().begin(), layer->selectedFeatureIds().end());
        std::sort(fids.begin(), fids.end());
        for (qint64 fid : fids) ids.push_back(state.IdOf(*layer, fid));
    }
    return ids;
}

}  // namespace

shared_ptr<hostmodel::MapOf> QgisModel::State::MapAt(int32_t, int32_t index) {
    return make_shared<MapHandle>(*this, TopNodes().at(index));
}

shared_ptr<hostmodel::EntryOf> QgisModel::State::EntryAt(int32_t index) {
    return make_shared<EntryHandle>(*this, TopNodes().at(index));
}

shared_ptr<hostmodel::LayerOf> QgisModel::State::FilterLayer(const string& id) {
    return make_shared<LayerHandle>(*this, VectorLayer(id));
}

shared_ptr<hostmodel::ObjectOf> QgisModel::State::Object(const string& id) {
    return make_shared<ObjectHandle>(*this, Feature(id));
}

const std::vector<string>& QgisModel::State::Selection() {
    selection = SelectedIds(*this);
    return selection;
}

// The canvas in pixels from (0, 0) at its top left.
hostmodel::DeviceBounds QgisModel::State::Device() {
    const QSize size = Canvas().Size();
    return {0, 0, size.width(), size.height()};
}

// A point of the canvas in the stored form of the canvas's CRS; its edges
// come out exactly as the extent has them.
WorldPoint QgisModel::State::DeviceToWorld(int32_t devX, int32_t devY) {
    const MapCanvasView& view = Canvas();
    const StoredForm form = StoredFormOf(view.Crs());
    if (!form.refusal.empty()) throw HostError(hr::kFail, "The map canvas: " + form.refusal);
    const QgsRectangle extent = view.Extent();
    const QSize size = view.Size();
    if (size.width() <= 0 || size.height() <= 0 || extent.isEmpty())
        throw HostError(hr::kFail, "The map canvas shows nothing");
    const double easting = std::lerp(extent.xMinimum(), extent.xMaximum(), double(devX) / size.width());
    const double northing = std::lerp(extent.yMaximum(), extent.yMinimum(), double(devY) / size.height());
    return {northing - gis::kNorthingBase, easting - form.falseEasting};
}

QgisModel::QgisModel(QgsProject& project, shared_ptr<MapCanvasView> canvas)
    : state_(make_shared<State>()), served_(state_) {
    state_->project = &project;
    state_->canvas = std::move(canvas);
}

QgisModel::~QgisModel() = default;

shared_ptr<ITavrelApplication> QgisModel::Application() { return served_.Application(); }

void QgisModel::SetCallHook(CallHook hook) { served_.SetCallHook(std::move(hook)); }

void QgisModel::SetClient(string client) { state_->client = std::move(client); }

std::size_t QgisModel::DropChangesOf(const string& client) {
    std::erase_if(state_->askedTables, [&](const auto& asked) { return asked.first.first == client; });
    std::size_t dropped = 0;
    auto& changed = state_->changed;
    for (auto it = changed.begin(); it != changed.end();) {
        FeatureCopy& copy = *it->second;
        for (auto v = copy.pending.begin(); v != copy.pending.end();) {
            if (v->second.client != client) {
                ++v;
                continue;
            }
            const auto [s, p, i] = v->first;
            copy.object.shapes[s].parts[p].vertices[i] = v->second.committed;
            v = copy.pending.erase(v);
            ++dropped;
        }
        it = copy.pending.empty() ? changed.erase(it) : std::next(it);
    }
    // The client left: its run is over, and what it converted stands for
    // any later run as an earlier run's.
    for (auto& [key, table] : state_->convertedTables)
        if (table.run == client) {
            table.run.reset();
            ++state_->standing;
        }
    return dropped;
}

std::size_t QgisModel::PendingVertices() const {
    std::size_t count = 0;
    for (const auto& [key, copy] : state_->changed) count += copy->pending.size();
    return count;
}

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
        throw HostError(hr::kFail, LayerText(layer) + " reads " + done.text + ", which this run converted already through " +
                                       (through ? LayerText(*through) : "layer " + Utf8(done.layerId)) +
                                       ": a table is converted once (nothing of " + Quoted(layer.name()) +
                                       " was written)");
    }
    const int zone = ZoneOfConverted(layer, true);
    throw HostError(hr::kFail, LayerText(layer) + " holds MSK-74 numbers already: an earlier run converted " +
                                   done.text + " and it is not marked yet; mark it as MSK-74 zone " +
                                   (zone ? to_string(zone) : string("N")) +
                                   " (Plugins → MSK-74 → Mark converted layers as MSK-74 zone…), or restore it from "
                                   "its backup (nothing was written)");
}

void QgisModel::State::CheckAskedOnce(QgsVectorLayer& layer) {
    const Table& table = TableOfLayer(layer);
    const auto [it, first] = askedTables.try_emplace({client, table.key}, layer.id());
    if (first || it->second == layer.id()) return;
    const QgsMapLayer* other = project->mapLayer(it->second);
    throw HostError(hr::kFail, LayerText(layer) + " reads " + table.text + ", as " +
                                   (other ? LayerText(*other) : "layer " + Utf8(it->second)) +
                                   " does: a table is converted once, so a run takes one layer of it (hide the "
                                   "others) (nothing was written)");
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
        if (auto* vector = qobject_cast<QgsVectorLayer*>(other); vector && vector != layer &&
                                                                  s.TableOfLayer(*vector).key == table.key)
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

string QgisModel::ObjectId(const QString& layerId, qint64 fid) { return Utf8(layerId) + "." + to_string(fid); }

}  // namespace qgishost
