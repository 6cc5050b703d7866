/*
 * Registers the provider's one algorithm, FromSk42, handing it the saved callback, and builds a
 * callback that adds a saved layer's source key to a stored list, then passes the store back to
 * the model.
 */
#include "qgishost/processing/Provider.h"

#include <qgsvectorlayer.h>

#include "qgishost/plugin/Translation.h"

namespace qgishost {

QString Msk74Provider::id() const { return QStringLiteral("msk74"); }
QString Msk74Provider::name() const { return QStringLiteral("MSK-74"); }
QString Msk74Provider::longName() const { return Tr("MSK-74: the msk74 tool's conversion from SK-42"); }

void Msk74Provider::loadAlgorithms() { addAlgorithm(new FromSk42(saved_)); }

InPlaceSaved RecordInModel(QgisModel& model, ConvertedStore store) {
    // The model is captured by reference, so it must outlive every algorithm holding this
    // callback.
    return [&model, store = std::move(store)](QgsVectorLayer& layer) {
        if (!store.load || !store.save) return;
        QStringList sources = store.load();
        const QString key = SourceKey(layer);
        // A source already listed is neither saved again nor passed back to the model.
        if (sources.contains(key)) return;
        store.save(sources << key);
        model.SetConvertedStore(store);
    };
}

}  // namespace qgishost
