#include "qgishost/processing/Provider.h"

#include "qgishost/processing/FromSk42.h"

namespace qgishost {

QString Msk74Provider::id() const { return QStringLiteral("msk74"); }
QString Msk74Provider::name() const { return QStringLiteral("MSK-74"); }
QString Msk74Provider::longName() const { return QStringLiteral("MSK-74: the msk74 tool's conversion from SK-42"); }

void Msk74Provider::loadAlgorithms() { addAlgorithm(new FromSk42()); }

}  // namespace qgishost
