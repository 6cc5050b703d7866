// "SK-42 → MSK-74" (msk74:fromsk42): a layer in SK-42 Gauss–Krüger into a
// new layer in an MSK-74 zone's CRS, every vertex by the one move the
// front ends share (gis/Msk74Move.h), so the numbers are msk74-convert's.
//
// In the Toolbox's in-place mode it changes the selected features of the
// layer itself: the layer keeps its SK-42 CRS and holds MSK-74 numbers in
// the stored form plus the offsets, as after the tool's run into the QGIS
// host (mark the layer afterwards to make them plain MSK-74).
//
// A feature the move refuses (curves, M values, empty geometries,
// collections, coordinates not finite or absurd, outside the series'
// domain) fails the run with its id, before anything is written. The
// converted features are held until written up to a budget of memory (one
// pass); a larger layer is read and converted again to be written.
#pragma once

#include <qgscoordinatereferencesystem.h>
#include <qgsprocessingalgorithm.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "gis/Msk74Move.h"
#include "qgishost/model/Crs.h"

class QgsVectorLayer;

namespace qgishost {

// Told of a layer whose edits QGIS has saved with numbers an in-place run
// converted in them, so the layer can be listed for marking.
using InPlaceSaved = std::function<void(QgsVectorLayer& layer)>;

class FromSk42 final : public QgsProcessingFeatureBasedAlgorithm {
public:
    // What the converted features held until written may take, about (a
    // million points of two fields take 400 MB).
    static constexpr std::size_t kHeldBudget = std::size_t{512} << 20;

    explicit FromSk42(InPlaceSaved saved = {}, std::size_t heldBudget = kHeldBudget)
        : saved_(std::move(saved)), heldBudget_(heldBudget) {}

    QString name() const override;
    QString displayName() const override;
    QString shortHelpString() const override;
    QStringList tags() const override;
    FromSk42* createInstance() const override;
    bool supportInPlaceEdit(const QgsMapLayer* layer) const override;
    QgsFeatureList processFeature(const QgsFeature& feature, QgsProcessingContext& context,
                                  QgsProcessingFeedback* feedback) override;
    VectorProperties sinkProperties(const QString& sink, const QVariantMap& parameters, QgsProcessingContext& context,
                                    const QMap<QString, VectorProperties>& sourceProperties) const override;

protected:
    void initParameters(const QVariantMap& configuration) override;
    QString outputName() const override;
    QgsProcessingFeatureSource::Flag sourceFlags() const override;
    QgsCoordinateReferenceSystem outputCrs(const QgsCoordinateReferenceSystem& inputCrs) const override;
    bool prepareAlgorithm(const QVariantMap& parameters, QgsProcessingContext& context,
                          QgsProcessingFeedback* feedback) override;
    QVariantMap processAlgorithm(const QVariantMap& parameters, QgsProcessingContext& context,
                                 QgsProcessingFeedback* feedback) override;

private:
    // The feature with every vertex moved; throws QgsProcessingException
    // naming it when the move refuses it.
    QgsFeature Moved(const QgsFeature& feature) const;
    QgsFeature MovedByWalk(const QgsFeature& feature) const;
    gis::Offsets Added() const;
    QString FeatureText(const QgsFeature& feature) const;
    // The layer INPUT names, or nullptr (a source that is no project's layer).
    QgsVectorLayer* InputLayer(const QVariantMap& parameters, QgsProcessingContext& context) const;
    using Batch = std::vector<QgsFeature>;
    // A pass over the source: its share of the progress bar, and what a
    // cancel says.
    struct Pass {
        double progressFrom, progressShare;
        QString cancelled;
    };
    // Every feature of source moved and given to take in order; the first
    // refusal thrown.
    void MoveEach(QgsProcessingFeatureSource& source, QgsProcessingFeedback* feedback, const Pass& pass,
                  const std::function<void(QgsFeature&)>& take) const;
    Batch MovedAll(Batch batch) const;
    // The moved features into sink: those held, else each moved again;
    // a write error or a cancel thrown.
    void Write(QgsFeatureSink& sink, QgsProcessingFeatureSource& source, std::optional<Batch>& held,
               const QVariantMap& parameters, QgsProcessingFeedback* feedback) const;
    // Calls saved_ once QGIS saves the layer with a geometry this run made.
    void WatchSaving(const QVariantMap& parameters, QgsProcessingContext& context);

    using Produced = std::map<QgsFeatureId, QByteArray>;  // in place: each feature's new geometry, as WKB

    bool inPlace_ = false;
    int zone_ = 1;  // from 1, a row of geodesy::Msk74Zones
    gis::MoveFrom from_;
    QString layerName_;
    QStringList keyFields_;  // the data source's key, for messages
    InPlaceSaved saved_;
    std::size_t heldBudget_;
    std::shared_ptr<Produced> produced_;
};

}  // namespace qgishost
