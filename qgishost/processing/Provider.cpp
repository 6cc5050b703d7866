#include "qgishost/processing/Provider.h"

#include <qgsdatasourceuri.h>
#include <qgsvectorlayer.h>

namespace qgishost {
namespace {

// A data source as the model keeps a converted one: the provider and its
// source, a PostGIS source without its password (QgisModel.cpp's own key).
QString SourceKey(const QgsVectorLayer& layer) {
    QString source = layer.source();
    if (layer.providerType() == QLatin1String("postgres")) {
        QgsDataSourceUri uri(source);
        uri.setPassword(QString());
        source = uri.uri(false);
    }
    return layer.providerType() + QLatin1Char('|') + source;
}

}  // namespace

QString Msk74Provider::id() const { return QStringLiteral("msk74"); }
QString Msk74Provider::name() const { return QStringLiteral("MSK-74"); }
QString Msk74Provider::longName() const { return QStringLiteral("MSK-74: the msk74 tool's conversion from SK-42"); }

void Msk74Provider::loadAlgorithms() { addAlgorithm(new FromSk42(saved_)); }

InPlaceSaved RecordInModel(QgisModel& model, ConvertedStore store) {
    return [&model, store = std::move(store)](QgsVectorLayer& layer) {
        if (!store.load || !store.save) return;
        QStringList sources = store.load();
        const QString key = SourceKey(layer);
        if (sources.contains(key)) return;
        store.save(sources << key);
        model.SetConvertedStore(store);
    };
}

}  // namespace qgishost
