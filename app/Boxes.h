// The program's title and its three modal boxes.
#pragma once

#include "app/BoxTexts.h"

#include <QFont>
#include <QString>

#include <string>
#include <string_view>

// TitleFromExecutable's rule (BoxTexts.h) on a Qt path.
QString TitleFromExecutable(const QString& path);
QString ApplicationTitle();  // from the running executable

// The font of the window and its boxes: 11 pixels as designed; a condensed
// face with full hinting is what lets "Осевой меридиан" fit its 91 pixels.
QFont WindowFont();

// The locale's decimal separator, "." when the locale has none.
char32_t ReadDecimalSeparator();

void ShowMessageBox(const QString& text);
bool ConfirmBox(const QString& question);  // true only for "&Yes"
void ShowErrorBox(std::string_view message);
