// The plugin's Processing provider "MSK-74" (id msk74): its algorithms in
// QGIS's Toolbox, batch mode, the graphical modeler and in-place editing.
#pragma once

#include <qgsprocessingprovider.h>

#include "qgishost/model/QgisModel.h"
#include "qgishost/processing/FromSk42.h"

namespace qgishost {

class Msk74Provider final : public QgsProcessingProvider {
public:
    // saved: told of each layer saved with an in-place run's numbers.
    explicit Msk74Provider(InPlaceSaved saved = {}) : saved_(std::move(saved)) {}

    QString id() const override;
    QString name() const override;
    QString longName() const override;

protected:
    void loadAlgorithms() override;

private:
    InPlaceSaved saved_;
};

// A layer saved with an in-place run's numbers recorded as the model
// records a table a run converted in an earlier session: its source kept in
// store, which model reads again. The model then lists it for marking and
// refuses the tool's runs on it until it is marked.
InPlaceSaved RecordInModel(QgisModel& model, ConvertedStore store);

}  // namespace qgishost
