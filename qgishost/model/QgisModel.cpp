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
#include "gis/GisImport.h"
#include "gis/Geometry.h"
#include "hostmodel/model/Model.h"
#include "qgishost/model/Crs.h"
#include "qgishost/model/Mark.h"
#include "qgishost/model/QgisState.h"
#include "text/Hex.h"

namespace qgishost {

using namespace tavrel;
using hostmodel::MapObject;
using std::int32_t;
using std::make_shared;
using std::shared_ptr;
using std::string;
using std::to_string;

namespace {

// A text as a piece of a bus path: letters and digits as they are, every
// other byte as "_" and two hex digits.
string PathSafe(const string& text) {
    constexpr const char* kDigits = text::kHexDigitsUpper;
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
// chooses them, of the data source's own fields (not a provider's FID
// column, not joined or virtual fields).
gis::Feeds FeedsOf(const QgsVectorLayer& layer) {
    const QgsFields fields = layer.fields();
    // A single integer key column (a GeoPackage's fid, a PostGIS table's
    // serial key) is what GDAL makes the FID, not a field.
    const QgsVectorDataProvider* provider = layer.dataProvider();
    const QgsAttributeList keys = provider ? provider->pkAttributeIndexes() : QgsAttributeList{};
    const int fidKey = keys.size() == 1 && provider->fields().at(keys[0]).isNumeric() &&
                               provider->fields().at(keys[0]).type() != QVariant::Double
                           ? keys[0]
                           : -1;
    std::vector<gis::FeedKind> kinds;
    for (int i = 0; i < fields.count(); ++i) {
        const QgsField& field = fields.at(i);
        const bool own = fields.fieldOrigin(i) == QgsFields::OriginProvider && fields.fieldOriginIndex(i) != fidKey;
        kinds.push_back(!own                                ? gis::FeedKind::kOther
                        : field.type() == QVariant::String ? gis::FeedKind::kText
                        : field.isNumeric()                ? gis::FeedKind::kNumber
                                                           : gis::FeedKind::kOther);
    }
    return gis::DefaultFeeds(kinds);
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

// Shared with the marking (QgisState.h).

string Quoted(const QString& text) { return "'" + tavrel::Excerpt(Utf8(text)) + "'"; }

string LayerText(const QgsMapLayer& layer) { return "Layer " + Quoted(layer.name()) + " (" + Utf8(layer.id()) + ")"; }

StoredForm StoredFormOf(const QgsCoordinateReferenceSystem& crs) {
    try {
        const gis::SourceCrs source = Sk42CrsOf(crs, "the host");
        return {source.falseEasting, source.centralMeridian, false, {}};
    } catch (const gis::GisError& e) {
        return {0, 0, !crs.isValid(), e.what()};
    }
}

QString SourceKey(const QgsVectorLayer& layer) {
    QString source = layer.source();
    if (layer.providerType() == QLatin1String("postgres")) {
        QgsDataSourceUri uri(source);
        uri.setPassword(QString());
        source = uri.uri(false);
    }
    return layer.providerType() + QLatin1Char('|') + source;
}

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



// The feature's copy: the one with writes as it stands, else read anew
// from its layer (a copy someone holds is refreshed in place).
shared_ptr<FeatureCopy> QgisModel::State::Feature(const string& id) {
    const auto unknown = [&id] {
        return HostError(hr::kInvalidArg, "Unknown object ID '" + tavrel::Excerpt(id) + "'");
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
    if (!fetched) throw HostError(hr::kInvalidArg, "Unknown object ID '" + tavrel::Excerpt(id) + "'");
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
    const gis::Feeds feeds = FeedsOf(layer);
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

string QgisModel::ObjectId(const QString& layerId, qint64 fid) { return Utf8(layerId) + "." + to_string(fid); }

}  // namespace qgishost
