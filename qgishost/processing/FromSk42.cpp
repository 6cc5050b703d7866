#include "qgishost/processing/FromSk42.h"

#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <qgsfeedback.h>
#include <qgsgeometry.h>
#include <qgsprocessingcontext.h>
#include <qgsprocessingfeedback.h>
#include <qgsprocessingparameters.h>
#include <qgsprocessingprovider.h>
#include <qgsprocessingutils.h>
#include <qgsvectorlayer.h>

#include <memory>
#include <string>
#include <vector>

#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"

namespace qgishost {
namespace {

const QString kInput = QStringLiteral("INPUT");
const QString kZone = QStringLiteral("ZONE");
const QString kMeridian = QStringLiteral("MERIDIAN");
const QString kOutput = QStringLiteral("OUTPUT");
const char kWho[] = "the SK-42 → MSK-74 algorithm";

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string Utf8(const QString& text) { return text.toStdString(); }

// The CRS as GDAL reads it, checked as the import and msk74-convert check
// theirs; throws GisError saying what it is and what is needed.
gis::SourceCrs SourceCrsOf(const QgsCoordinateReferenceSystem& crs) {
    gis::UseGdal();
    OGRSpatialReference srs;
    const std::string wkt = Utf8(crs.toWkt(QgsCoordinateReferenceSystem::WKT_PREFERRED_GDAL));
    if (!crs.isValid() || srs.importFromWkt(wkt.c_str()) != OGRERR_NONE)
        throw gis::GisError("it has no CRS GDAL reads; the conversion needs SK-42 Gauss–Krüger");
    return gis::CheckSourceCrs(srs);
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

}  // namespace

QgsCoordinateReferenceSystem Msk74Crs(int zone) {
    gis::UseGdal();
    const OGRSpatialReference srs = gis::Msk74Zone(zone);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    const QString text = QString::fromUtf8(wkt ? wkt : "");
    CPLFree(wkt);
    return QgsCoordinateReferenceSystem::fromWkt(text);
}

QString FromSk42::name() const { return QStringLiteral("fromsk42"); }
QString FromSk42::displayName() const { return QStringLiteral("SK-42 → MSK-74"); }
QString FromSk42::outputName() const { return QStringLiteral("MSK-74"); }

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
    return QStringLiteral(
        "Converts a layer in SK-42 Gauss–Krüger into MSK-74 zone 1, 2 or 3 with the msk74 tool's own series, "
        "bit for bit as msk74-convert. The output is in the zone's MSK-74 CRS; Z and attributes are kept.\n\n"
        "Axial meridian: leave empty to take the layer CRS's; a value given must be the CRS's.\n\n"
        "A feature that cannot be converted (curves, M values, empty geometries, collections, coordinates "
        "outside the series' domain) fails the run with its id, and nothing is written.\n\n"
        "Edit in place: the layer keeps its SK-42 CRS and holds MSK-74 numbers, as after the tool's run; "
        "QGIS's undo takes them back. Save, then mark the layer as MSK-74 (Plugins → MSK-74).");
}

FromSk42* FromSk42::createInstance() const { return new FromSk42(saved_); }

void FromSk42::initParameters(const QVariantMap& configuration) {
    inPlace_ = configuration.value(QStringLiteral("IN_PLACE")).toBool();
    QStringList zones;
    for (const geodesy::ZoneRow& row : geodesy::Msk74Zones)
        zones << QStringLiteral("MSK-74 zone ") + QString::fromUtf8(row.text.data(), static_cast<int>(row.text.size()));
    addParameter(new QgsProcessingParameterEnum(kZone, QStringLiteral("MSK-74 zone"), zones, false, 0));
    auto meridian = std::make_unique<QgsProcessingParameterNumber>(
        kMeridian, QStringLiteral("Axial meridian of the SK-42 data (degrees; empty: the layer CRS's)"),
        QgsProcessingParameterNumber::Double, QVariant(), true, -180.0, 180.0);
    meridian->setMetadata({{QStringLiteral("widget_wrapper"), QVariantMap{{QStringLiteral("decimals"), 6}}}});
    addParameter(meridian.release());
}

bool FromSk42::supportInPlaceEdit(const QgsMapLayer* layer) const {
    if (!QgsProcessingFeatureBasedAlgorithm::supportInPlaceEdit(layer)) return false;
    try {
        SourceCrsOf(layer->crs());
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
        throw QgsProcessingException(QStringLiteral("ZONE %1: the zones are %2")
                                         .arg(zone)
                                         .arg(Text(gis::Msk74ZoneTexts())));
    zone_ = zone + 1;
    std::unique_ptr<QgsProcessingFeatureSource> source(parameterAsSource(parameters, kInput, context));
    if (!source) throw QgsProcessingException(invalidSourceError(parameters, kInput));
    layerName_ = source->sourceName();
    keyFields_.clear();
    if (const QgsVectorLayer* layer = InputLayer(parameters, context); layer && layer->dataProvider())
        for (const int i : layer->dataProvider()->pkAttributeIndexes())
            keyFields_ << layer->dataProvider()->fields().at(i).name();
    const QString where = QStringLiteral("Layer '%1'").arg(layerName_);
    gis::SourceCrs crs;
    try {
        crs = SourceCrsOf(source->sourceCrs());
    } catch (const gis::GisError& e) {
        throw QgsProcessingException(where + QStringLiteral(": ") + Text(e.what()));
    }
    from_ = {crs.falseEasting, crs.centralMeridian, geodesy::Msk74Zones[zone_ - 1].text};
    const QVariant given = parameters.value(kMeridian);
    if (given.isValid() && !given.isNull()) {
        const double meridian = parameterAsDouble(parameters, kMeridian, context);
        try {
            from_.meridian = gis::CheckedMeridian(crs, meridian, "MERIDIAN " + gis::Number(meridian));
        } catch (const gis::GisError& e) {
            throw QgsProcessingException(where + QStringLiteral(": ") + Text(e.what()));
        }
    }
    if (const std::string note = gis::DatumNote(crs); !note.empty() && feedback)
        feedback->pushInfo(where + QStringLiteral(": ") + Text(note));
    if (inPlace_) {
        CheckAll(*source, feedback, 0);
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

void FromSk42::CheckAll(QgsProcessingFeatureSource& source, QgsProcessingFeedback* feedback, double progressShare) {
    const long count = source.featureCount();
    const double step = count > 0 ? progressShare / count : 0;
    QgsFeature feature;
    long done = 0;
    for (QgsFeatureIterator it = source.getFeatures(QgsFeatureRequest(), sourceFlags()); it.nextFeature(feature);) {
        if (feedback && feedback->isCanceled())
            throw QgsProcessingException(QStringLiteral("Cancelled; nothing was written"));
        Moved(feature);
        if (feedback && step > 0) feedback->setProgress(++done * step);
    }
}

// Two passes: every feature is moved and checked before the output is
// made, so a refused run writes nothing; the second pass moves them again
// (the same bits) and writes them. A run cancelled while writing fails, so
// its part of a layer is never reported as the output.
QVariantMap FromSk42::processAlgorithm(const QVariantMap& parameters, QgsProcessingContext& context,
                                       QgsProcessingFeedback* feedback) {
    std::unique_ptr<QgsProcessingFeatureSource> source(parameterAsSource(parameters, kInput, context));
    if (!source) throw QgsProcessingException(invalidSourceError(parameters, kInput));
    if (feedback) feedback->setProgressText(QStringLiteral("Checking every vertex"));
    CheckAll(*source, feedback, 50);

    QString dest;
    std::unique_ptr<QgsFeatureSink> sink(parameterAsSink(parameters, kOutput, context, dest, source->fields(),
                                                         source->wkbType(), outputCrs(source->sourceCrs())));
    if (!sink) throw QgsProcessingException(invalidSinkError(parameters, kOutput));
    if (feedback) feedback->setProgressText(QStringLiteral("Writing"));
    const long count = source->featureCount();
    const double step = count > 0 ? 50.0 / count : 0;
    QgsFeature feature;
    long done = 0;
    for (QgsFeatureIterator it = source->getFeatures(QgsFeatureRequest(), sourceFlags()); it.nextFeature(feature);) {
        if (feedback && feedback->isCanceled())
            throw QgsProcessingException(QStringLiteral("Cancelled while writing: the output is incomplete"));
        QgsFeature moved = Moved(feature);
        if (!sink->addFeature(moved, QgsFeatureSink::FastInsert))
            throw QgsProcessingException(writeFeatureError(sink.get(), parameters, kOutput));
        if (feedback && step > 0) feedback->setProgress(50 + ++done * step);
    }
    sink->flushBuffer();
    if (!sink->lastError().isEmpty())
        throw QgsProcessingException(writeFeatureError(sink.get(), parameters, kOutput));
    return {{kOutput, dest}};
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

QgsFeature FromSk42::Moved(const QgsFeature& feature) const {
    if (!feature.hasGeometry()) return feature;
    const QString where = QStringLiteral("Layer '%1', feature %2: ").arg(layerName_, FeatureText(feature));
    std::unique_ptr<OGRGeometry> g = ToOgr(feature.geometry());
    if (!g) throw QgsProcessingException(where + QStringLiteral("a geometry GDAL cannot read (nothing was written)"));
    // In place the numbers go back into the layer's own SK-42 form.
    const gis::Offsets added =
        inPlace_ ? gis::Offsets{from_.falseEasting, gis::kNorthingBase} : gis::Offsets{};
    if (auto refusal = gis::Msk74Move(from_, kWho, added).Run(*g))
        throw QgsProcessingException(where + Text(refusal->why) + QStringLiteral(" (nothing was written)"));
    QgsFeature out = feature;
    out.setGeometry(FromOgr(*g));
    return out;
}

}  // namespace qgishost
