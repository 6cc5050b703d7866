// The plugin's Processing provider "MSK-74" (id msk74): its algorithms in
// QGIS's Toolbox, batch mode, the graphical modeler and in-place editing.
#pragma once

#include <qgsprocessingprovider.h>

namespace qgishost {

class Msk74Provider final : public QgsProcessingProvider {
public:
    QString id() const override;
    QString name() const override;
    QString longName() const override;

protected:
    void loadAlgorithms() override;
};

}  // namespace qgishost
