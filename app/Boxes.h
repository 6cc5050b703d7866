// The program's title and its three modal boxes.
#pragma once

#include <QFont>
#include <QString>

#include <string>
#include <string_view>

// File name without directory, cut at its first ".", first letter upper
// case and every later letter lower case: "/opt/bin/MSK74.EXE" -> "Msk74".
QString TitleFromExecutable(const QString& path);
QString ApplicationTitle();  // from the running executable

// The font of the window and its boxes: 11 pixels as designed; a condensed
// face with full hinting is what lets "Осевой меридиан" fit its 91 pixels.
QFont WindowFont();

// The locale's decimal separator, "." when the locale has none.
char32_t ReadDecimalSeparator();

// A full stop is appended when the message does not already end in one or
// in a character that codes below it (")", "!", a space).
std::string ErrorBoxText(std::string_view message);

void ShowMessageBox(const QString& text);
bool ConfirmBox(const QString& question);  // true only for "&Yes"
void ShowErrorBox(std::string_view message);
