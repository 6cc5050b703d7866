// The plugin's texts in QGIS's language: written in English, translated by
// Qt's translation files (i18n/*.ts, built into the plugin), as QGIS's own
// are. QGIS reads a plugin's name and description before it makes the
// plugin, so those install the translator too.
#pragma once

#include <QCoreApplication>
#include <QString>

namespace qgishost {

// The plugin's translation for QGIS's user interface language, installed
// once in the application; English (the texts as written) when none.
void InstallTranslator();

// `text` in the installed translation's language; lupdate files it under
// the context "msk74".
inline QString Tr(const char* text) { return QCoreApplication::translate("msk74", text); }

}  // namespace qgishost
