// The program's title, the locale's decimal separator and the three modal
// boxes, all through the system's MessageBoxW. Each box is centred on the
// screen and, with an owner, keeps input from it while open.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace win32 {

std::wstring ApplicationTitle();  // TitleFromExecutable of the running executable
char32_t ReadDecimalSeparator();  // the user's locale; "." when it has none

void ShowMessageBox(HWND owner, std::string_view text);   // no icon, OK
bool ConfirmBox(HWND owner, std::string_view question);   // "Confirm"; true only for Yes
void ShowErrorBox(HWND owner, std::string_view message);  // stop icon, OK, ErrorBoxText

}  // namespace win32
