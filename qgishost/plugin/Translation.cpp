#include "qgishost/plugin/Translation.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTranslator>

#include <qgsapplication.h>

namespace qgishost {

namespace {

// QGIS's user interface locale ("ru", "ru_RU", "en_US"…): the language part.
QString QgisLanguage() { return QgsApplication::locale().section(QLatin1Char('_'), 0, 0); }

}  // namespace

void InstallTranslator() {
    static bool installed = false;
    if (installed || !QCoreApplication::instance()) return;
    installed = true;
    QFile file(QStringLiteral(":/msk74host/i18n/msk74host_%1.qm").arg(QgisLanguage()));
    if (!file.open(QIODevice::ReadOnly)) return;
    // The translator and its bytes live as long as the application: the
    // resource's own bytes are the plugin's, and QGIS may ask the plugin's
    // texts after it has let the plugin go.
    static const QByteArray* bytes = nullptr;
    bytes = new QByteArray(file.readAll());
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(reinterpret_cast<const uchar*>(bytes->constData()), bytes->size()))
        QCoreApplication::installTranslator(translator);
}

}  // namespace qgishost
