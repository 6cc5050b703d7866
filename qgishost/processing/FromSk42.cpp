#include "qgishost/processing/FromSk42.h"

#include <ogr_geometry.h>

#include <qgsabstractgeometry.h>
#include <qgsfeedback.h>
#include <qgsgeometry.h>
#include <qgsgeometrytransformer.h>
#include <qgsprocessingcontext.h>
#include <qgsprocessingfeedback.h>
#include <qgsprocessingparameters.h>
#include <qgsprocessingprovider.h>
#include <qgsprocessingutils.h>
#include <qgsvectorfilewriter.h>
#include <qgsvectorlayer.h>
#include <qgswkbtypes.h>

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "qgishost/plugin/Translation.h"

namespace qgishost {
namespace {

const QString kInput = QStringLiteral("INPUT");
const QString kZone = QStringLiteral("ZONE");
const QString kMeridian = QStringLiteral("MERIDIAN");
const QString kOutput = QStringLiteral("OUTPUT");
const char kWho[] = "the SK-42 → MSK-74 algorithm";
const char kNeeder[] = "the conversion";

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Every vertex through gis::MoveVertex, on QGIS's own geometry, Z and M
// left as they are; stops at the first vertex the move refuses.
class VertexMove final : public QgsAbstractGeometryTransformer {
public:
    VertexMove(const gis::MoveFrom& from, gis::Offsets added, bool z) : from_(from), added_(added), z_(z) {}

    bool transformPoint(double& x, double& y, double& z, double&) override {
        double easting = 0, northing = 0;
        // A refused vertex is said by the walk, which knows its index.
        if (gis::MoveVertex(x, y, z_ ? z : 0.0, from_, 0, easting, northing)) return false;
        x = easting + added_.easting, y = northing + added_.northing;
        return true;
    }

private:
    const gis::MoveFrom& from_;
    gis::Offsets added_;
    bool z_;  // QGIS gives a 2D vertex a NaN Z; the move takes 0, as from a file
};

// Whether gis's walk takes g as it is (points, lines, polygons and their
// multi forms, without M, no member, ring or line empty), so that QGIS's own
// geometry can be moved; what it may refuse goes to the walk itself.
bool Plain(const QgsAbstractGeometry& g) {
    const QgsWkbTypes::Type type = g.wkbType();
    if (QgsWkbTypes::hasM(type)) return false;
    switch (QgsWkbTypes::flatType(type)) {
        case QgsWkbTypes::Point:
        case QgsWkbTypes::LineString:
        case QgsWkbTypes::Polygon:
        case QgsWkbTypes::MultiPoint:
        case QgsWkbTypes::MultiLineString:
        case QgsWkbTypes::MultiPolygon:
            break;
        default:
            return false;
    }
    const int parts = g.partCount();
    if (parts == 0) return false;
    for (int part = 0; part < parts; ++part) {
        const int rings = g.ringCount(part);
        if (rings == 0) return false;
        for (int ring = 0; ring < rings; ++ring)
            if (g.vertexCount(part, ring) == 0) return false;
    }
    return true;
}

// A geometry as GDAL's, and back, by ISO WKB: every coordinate bit kept.
std::unique_ptr<OGRGeometry> ToOgr(const QgsGeometry& g) {
    const QByteArray wkb = g.asWkb();
    OGRGeometry* parsed = nullptr;
    if (OGRGeometryFactory::createFromWkb(wkb.constData(), nullptr, &parsed, wkb.size(), wkbVariantIso) != OGRERR_NONE)
        return nullptr;
    return std::unique_ptr<OGRGeometry>(parsed);
}

QgsGeometry FromOgr(const OGRGeometry& g) {
    QByteArray wkb(static_cast<int>(g.WkbSize()), Qt::Uninitialized);
    g.exportToWkb(wkbNDR, reinterpret_cast<unsigned char*>(wkb.data()), wkbVariantIso);
    QgsGeometry out;
    out.fromWkb(wkb);
    return out;
}

// What a feature held until it is written takes, about: what QGIS keeps
// for any feature, its geometry as WKB and its attributes (measured: 390
// bytes for a Z point with two fields, of which 300 are the first term).
constexpr std::size_t kFeatureBytes = 320;

// Features are moved in batches of about this many vertices.
constexpr std::size_t kBatchVertices = 1 << 15;

std::size_t HeldBytes(const QgsFeature& feature) {
    const QgsAttributes attributes = feature.attributes();
    std::size_t bytes = kFeatureBytes + attributes.size() * sizeof(QVariant);
    if (const QgsAbstractGeometry* g = feature.geometry().constGet()) bytes += static_cast<std::size_t>(g->wkbSize());
    for (const QVariant& value : attributes)
        if (value.type() == QVariant::String)
            bytes += value.toString().size() * sizeof(QChar);
        else if (value.type() == QVariant::ByteArray)
            bytes += value.toByteArray().size();
    return bytes;
}

// A file of the output's: a shapefile with its side files.
void RemoveFile(const QString& path) {
    if (path.endsWith(QStringLiteral(".shp"), Qt::CaseInsensitive))
        QgsVectorFileWriter::deleteShapeFile(path);
    else
        QFile::remove(path);
}

}  // namespace

QString FromSk42::name() const { return QStringLiteral("fromsk42"); }
QString FromSk42::displayName() const { return Tr("SK-42 → MSK-74"); }
QString FromSk42::outputName() const { return Tr("MSK-74"); }

// Every vertex is moved whatever the geometry's validity: a feature QGIS
// would skip as invalid would be missing from the output.
QgsProcessingFeatureSource::Flag FromSk42::sourceFlags() const {
    return QgsProcessingFeatureSource::FlagSkipGeometryValidityChecks;
}

QStringList FromSk42::tags() const {
    return {QStringLiteral("sk-42"), QStringLiteral("msk-74"), QStringLiteral("pulkovo"),
            QStringLiteral("gauss-kruger"), QStringLiteral("reproject")};
}

QString FromSk42::shortHelpString() const {
    return Tr(
        "Converts a layer in SK-42 Gauss–Krüger into MSK-74 zone 1, 2 or 3 with the msk74 tool's own series, "
        "bit for bit as msk74-convert. The output is in the zone's MSK-74 CRS; Z and attributes are kept.\n\n"
        "Axial meridian: leave empty to take the layer CRS's; a value given must be the CRS's.\n\n"
        "A feature that cannot be converted (curves, M values, empty geometries, collections, coordinates "
        "outside the series' domain) fails the run with its id, and nothing is written.\n\n"
        "Edit in place: the layer keeps its SK-42 CRS and holds MSK-74 numbers, as after the tool's run; "
        "QGIS's undo takes them back. Save, then mark the layer as MSK-74 (Plugins → MSK-74).");
}

FromSk42* FromSk42::createInstance() const { return new FromSk42(saved_, heldBudget_); }

void FromSk42::initParameters(const QVariantMap& configuration) {
    inPlace_ = configuration.value(QStringLiteral("IN_PLACE")).toBool();
    QStringList zones;
    for (const geodesy::ZoneRow& row : geodesy::Msk74Zones)
        zones << Tr("MSK-74 zone %1").arg(QString::fromUtf8(row.text.data(), static_cast<int>(row.text.size())));
    addParameter(new QgsProcessingParameterEnum(kZone, Tr("MSK-74 zone"), zones, false, 0));
    auto meridian = std::make_unique<QgsProcessingParameterNumber>(
        kMeridian, Tr("Axial meridian of the SK-42 data (degrees; empty: the layer CRS's)"),
        QgsProcessingParameterNumber::Double, QVariant(), true, -180.0, 180.0);
    meridian->setMetadata({{QStringLiteral("widget_wrapper"), QVariantMap{{QStringLiteral("decimals"), 6}}}});
    addParameter(meridian.release());
}

bool FromSk42::supportInPlaceEdit(const QgsMapLayer* layer) const {
    if (!QgsProcessingFeatureBasedAlgorithm::supportInPlaceEdit(layer)) return false;
    try {
        Sk42CrsOf(layer->crs(), kNeeder);
        return true;
    } catch (const gis::GisError&) {
        return false;
    }
}

QgsCoordinateReferenceSystem FromSk42::outputCrs(const QgsCoordinateReferenceSystem& inputCrs) const {
    return inPlace_ ? inputCrs : Msk74Crs(zone_);
}

// What the modeler tells the algorithms after this one, before it runs:
// the zone's CRS from the parameters, not prepared yet.
QgsProcessingAlgorithm::VectorProperties FromSk42::sinkProperties(
    const QString& sink, const QVariantMap& parameters, QgsProcessingContext& context,
    const QMap<QString, VectorProperties>& sourceProperties) const {
    VectorProperties properties =
        QgsProcessingFeatureBasedAlgorithm::sinkProperties(sink, parameters, context, sourceProperties);
    const int zone = parameterAsEnum(parameters, kZone, context);
    if (!inPlace_ && zone >= 0 && zone < static_cast<int>(std::size(geodesy::Msk74Zones)))
        properties.crs = Msk74Crs(zone + 1);
    return properties;
}

// The zone, the layer's CRS and meridian, in the main thread; in place,
// every selected feature is moved once first, so that a refusal comes
// before the layer's first change.
bool FromSk42::prepareAlgorithm(const QVariantMap& parameters, QgsProcessingContext& context,
                                QgsProcessingFeedback* feedback) {
    const int zone = parameterAsEnum(parameters, kZone, context);
    if (zone < 0 || zone >= static_cast<int>(std::size(geodesy::Msk74Zones)))
        throw QgsProcessingException(Tr("ZONE %1: the zones are %2").arg(zone).arg(Text(gis::Msk74ZoneTexts())));
    zone_ = zone + 1;
    std::unique_ptr<QgsProcessingFeatureSource> source(parameterAsSource(parameters, kInput, context));
    if (!source) throw QgsProcessingException(invalidSourceError(parameters, kInput));
    layerName_ = source->sourceName();
    keyFields_.clear();
    if (const QgsVectorLayer* layer = InputLayer(parameters, context); layer && layer->dataProvider())
        for (const int i : layer->dataProvider()->pkAttributeIndexes())
            keyFields_ << layer->dataProvider()->fields().at(i).name();
    const auto said = [this](const std::string& what) { return Tr("Layer '%1': %2").arg(layerName_, Text(what)); };
    gis::SourceCrs crs;
    try {
        crs = Sk42CrsOf(source->sourceCrs(), kNeeder);
    } catch (const gis::GisError& e) {
        throw QgsProcessingException(said(e.what()));
    }
    from_ = {crs.falseEasting, crs.centralMeridian, geodesy::Msk74Zones[zone_ - 1].text};
    const QVariant given = parameters.value(kMeridian);
    if (given.isValid() && !given.isNull()) {
        const double meridian = parameterAsDouble(parameters, kMeridian, context);
        try {
            from_.meridian = gis::CheckedMeridian(crs, meridian, "MERIDIAN " + gis::Number(meridian));
        } catch (const gis::GisError& e) {
            throw QgsProcessingException(said(e.what()));
        }
    }
    if (const std::string note = gis::DatumNote(crs); !note.empty() && feedback) feedback->pushInfo(said(note));
    if (inPlace_) {
        MoveEach(*source, feedback, {0, 0, Tr("Cancelled; nothing was written")}, [](QgsFeature&) {});
        WatchSaving(parameters, context);
    }
    return true;
}

// A watcher of the layer's saves until the first that holds one of this
// run's features: the run's numbers are the layer's once saved with one of
// its geometries as made (not undone, not edited since). It goes with the
// provider (the plugin's unload) or the layer, whichever goes first.
void FromSk42::WatchSaving(const QVariantMap& parameters, QgsProcessingContext& context) {
    QgsVectorLayer* layer = saved_ ? InputLayer(parameters, context) : nullptr;
    if (!layer) return;
    produced_ = std::make_shared<Produced>();
    QObject* owner = provider() ? static_cast<QObject*>(provider()) : static_cast<QObject*>(layer);
    auto* watch = new QObject(owner);
    QObject::connect(layer, &QObject::destroyed, watch, &QObject::deleteLater);
    QObject::connect(layer, &QgsVectorLayer::committedGeometriesChanges, watch,
                     [watch, layer, produced = produced_, saved = saved_](const QString&, const QgsGeometryMap& saves) {
                         bool held = false, ours = false;
                         for (const auto& [fid, wkb] : *produced) {
                             const auto save = saves.constFind(fid);
                             if (save == saves.cend()) continue;
                             held = true;
                             ours = ours || save->asWkb() == wkb;
                         }
                         if (!held) return;
                         watch->deleteLater();
                         if (ours) saved(*layer);
                     });
}

// Batches of features are moved in as many threads as there are cores
// while the next are read, and taken in their order: the first refusal is
// the first feature's the move refuses, as in one thread.
void FromSk42::MoveEach(QgsProcessingFeatureSource& source, QgsProcessingFeedback* feedback, const Pass& pass,
                        const std::function<void(QgsFeature&)>& take) const {
    const long count = source.featureCount();
    const double step = count > 0 ? pass.progressShare / count : 0;
    const std::size_t threads = std::max(1, QThread::idealThreadCount());
    std::deque<std::future<Batch>> moving;
    const auto takeFirst = [&] {
        Batch moved = moving.front().get();
        moving.pop_front();
        for (QgsFeature& feature : moved) take(feature);
    };
    Batch batch;
    std::size_t vertices = 0;
    QgsFeature feature;
    long done = 0;
    for (QgsFeatureIterator it = source.getFeatures(QgsFeatureRequest(), sourceFlags()); it.nextFeature(feature);) {
        if (feedback && feedback->isCanceled()) throw QgsProcessingException(pass.cancelled);
        const QgsAbstractGeometry* g = feature.geometry().constGet();
        vertices += 1 + (g ? g->nCoordinates() : 0);
        batch.push_back(feature);
        if (vertices >= kBatchVertices) {
            if (moving.size() >= threads) takeFirst();
            moving.push_back(std::async(std::launch::async,
                                        [this, b = std::move(batch)]() mutable { return MovedAll(std::move(b)); }));
            batch = {}, vertices = 0;
        }
        if (feedback && step > 0) feedback->setProgress(pass.progressFrom + ++done * step);
    }
    while (!moving.empty()) takeFirst();
    for (QgsFeature& moved : MovedAll(std::move(batch))) take(moved);
}

FromSk42::Batch FromSk42::MovedAll(Batch batch) const {
    for (QgsFeature& feature : batch) feature = Moved(feature);
    return batch;
}

// One pass where the moved features fit in the budget: every feature is
// moved and checked before the output is made, so a refused run writes
// nothing, and those kept are written. Beyond the budget, a second pass
// moves them again (the same bits) to write them. A run cancelled while
// writing fails, so its part of a layer is never reported as the output.
QVariantMap FromSk42::processAlgorithm(const QVariantMap& parameters, QgsProcessingContext& context,
                                       QgsProcessingFeedback* feedback) {
    std::unique_ptr<QgsProcessingFeatureSource> source(parameterAsSource(parameters, kInput, context));
    if (!source) throw QgsProcessingException(invalidSourceError(parameters, kInput));
    if (feedback) feedback->setProgressText(Tr("Checking every vertex"));
    // None held where the features alone, counted, would pass the budget.
    std::optional<Batch> held;
    if (const long count = source->featureCount(); count < 0 || count * kFeatureBytes <= heldBudget_)
        held.emplace().reserve(std::max(count, 0L));
    std::size_t bytes = 0;
    MoveEach(*source, feedback, {0, 50, Tr("Cancelled; nothing was written")}, [&](QgsFeature& moved) {
        if (held && (bytes += HeldBytes(moved)) <= heldBudget_)
            held->push_back(std::move(moved));
        else
            held.reset();
    });

    // A file the run makes is removed again when the run fails after it:
    // a cut layer is never left under the name asked for.
    const QString planned = parameterAsOutputLayer(parameters, kOutput, context);
    const bool existed = QFileInfo::exists(planned);
    QString dest;
    std::unique_ptr<QgsFeatureSink> sink(parameterAsSink(parameters, kOutput, context, dest, source->fields(),
                                                         source->wkbType(), outputCrs(source->sourceCrs())));
    if (!sink) throw QgsProcessingException(invalidSinkError(parameters, kOutput));
    const bool made = !existed && QFileInfo::exists(planned);
    try {
        Write(*sink, *source, held, parameters, feedback);
    } catch (...) {
        sink.reset();
        if (made) RemoveFile(planned);
        throw;
    }
    return {{kOutput, dest}};
}

// The moved features into the sink: those held, or moved again.
void FromSk42::Write(QgsFeatureSink& sink, QgsProcessingFeatureSource& source, std::optional<Batch>& held,
                     const QVariantMap& parameters, QgsProcessingFeedback* feedback) const {
    if (feedback) feedback->setProgressText(Tr("Writing"));
    const QString cancelled = Tr("Cancelled while writing; nothing was written");
    const auto write = [&](QgsFeature& moved) {
        if (!sink.addFeature(moved, QgsFeatureSink::FastInsert))
            throw QgsProcessingException(writeFeatureError(&sink, parameters, kOutput));
    };
    if (held) {
        const double step = held->empty() ? 0 : 50.0 / held->size();
        for (std::size_t i = 0; i < held->size(); ++i) {
            if (feedback && feedback->isCanceled()) throw QgsProcessingException(cancelled);
            write((*held)[i]);
            if (feedback && step > 0) feedback->setProgress(50 + (i + 1) * step);
        }
    } else {
        if (feedback)
            feedback->pushInfo(Tr("The converted features take more than %1 MB: each is read and converted again "
                                  "to be written")
                                   .arg(heldBudget_ >> 20));
        MoveEach(source, feedback, {50, 50, cancelled}, write);
    }
    sink.flushBuffer();
    if (!sink.lastError().isEmpty()) throw QgsProcessingException(writeFeatureError(&sink, parameters, kOutput));
}

QgsFeatureList FromSk42::processFeature(const QgsFeature& feature, QgsProcessingContext&, QgsProcessingFeedback*) {
    QgsFeature moved = Moved(feature);
    if (produced_ && moved.hasGeometry()) (*produced_)[feature.id()] = moved.geometry().asWkb();
    return {moved};
}

// The in-place executor names the layer by a selection's definition.
QgsVectorLayer* FromSk42::InputLayer(const QVariantMap& parameters, QgsProcessingContext& context) const {
    QVariant input = parameters.value(kInput);
    if (input.canConvert<QgsProcessingFeatureSourceDefinition>())
        input = input.value<QgsProcessingFeatureSourceDefinition>().source;
    return parameterAsVectorLayer({{kInput, input}}, kInput, context);
}

// Its id, and its key where the table's key is not QGIS's id (a PostGIS
// table keyed by a bigint or a text): "3 (gid = 1042)".
QString FromSk42::FeatureText(const QgsFeature& feature) const {
    QStringList keys;
    for (const QString& field : keyFields_) {
        const QVariant value = feature.attribute(field);
        if (value.isValid() && value.toString() != QString::number(feature.id()))
            keys << field + QStringLiteral(" = ") + value.toString();
    }
    const QString id = QString::number(feature.id());
    return keys.isEmpty() ? id : id + QStringLiteral(" (") + keys.join(QStringLiteral(", ")) + ')';
}

// In place the numbers go back into the layer's own SK-42 form.
gis::Offsets FromSk42::Added() const {
    return inPlace_ ? gis::Offsets{from_.falseEasting, gis::kNorthingBase} : gis::Offsets{};
}

// On QGIS's own geometry; a geometry gis's walk may refuse, or one with a
// vertex refused, goes through the walk, which says why in its words.
QgsFeature FromSk42::Moved(const QgsFeature& feature) const {
    if (!feature.hasGeometry()) return feature;
    QgsGeometry g = feature.geometry();
    if (Plain(*g.constGet())) {
        VertexMove move(from_, Added(), QgsWkbTypes::hasZ(g.wkbType()));
        if (g.get()->transform(&move)) {
            QgsFeature out = feature;
            out.setGeometry(std::move(g));
            return out;
        }
    }
    return MovedByWalk(feature);
}

QgsFeature FromSk42::MovedByWalk(const QgsFeature& feature) const {
    const auto refused = [&](const QString& why) {
        return QgsProcessingException(
            Tr("Layer '%1', feature %2: %3 (nothing was written)").arg(layerName_, FeatureText(feature), why));
    };
    std::unique_ptr<OGRGeometry> g = ToOgr(feature.geometry());
    if (!g) throw refused(Tr("a geometry GDAL cannot read"));
    if (auto refusal = gis::Msk74Move(from_, kWho, Added()).Run(*g)) throw refused(Text(refusal->why));
    QgsFeature out = feature;
    out.setGeometry(FromOgr(*g));
    return out;
}

}  // namespace qgishost
