#include "app/win32/Boxes.h"

#include "app/BoxTexts.h"
#include "text/Unicode.h"

#include <commctrl.h>

#include <vector>

namespace win32 {

std::wstring ApplicationTitle() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) return text::ToWide(TitleFromExecutable(text::ToUtf8(std::wstring_view(path.data(), length))));
        path.resize(path.size() * 2);
    }
}

char32_t ReadDecimalSeparator() {
    wchar_t separator[8] = {};
    const int length = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8);
    if (length < 2) return U'.';  // the length counts the terminating zero
    const char32_t first = separator[0];
    if (first >= 0xD800 && first < 0xDC00 && separator[1] >= 0xDC00 && separator[1] < 0xE000)
        return 0x10000 + ((first - 0xD800) << 10) + (separator[1] - 0xDC00);
    return first;
}

namespace {

int Box(HWND owner, std::string_view text, const std::wstring& title, UINT type) {
    return MessageBoxW(owner, text::ToWide(text).c_str(), title.c_str(), type | MB_APPLMODAL | MB_SETFOREGROUND);
}

// The system's Yes/No box ignores Esc and greys its close box. Esc and the
// close box answer No here: the box's cancel is turned into its No.
LRESULT CALLBACK CancelMeansNo(HWND box, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
    if ((message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) || message == WM_CLOSE)
        return DefSubclassProc(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED),
                               reinterpret_cast<LPARAM>(GetDlgItem(box, IDNO)));
    if (message == WM_NCDESTROY) RemoveWindowSubclass(box, CancelMeansNo, id);
    return DefSubclassProc(box, message, wParam, lParam);
}

thread_local HHOOK confirmHook = nullptr;

bool IsDialog(HWND window) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    return std::wstring_view(name) == L"#32770";
}

// The box is set up by the time it is first activated.
LRESULT CALLBACK OnConfirmActivate(int code, WPARAM wParam, LPARAM lParam) {
    const HHOOK hook = confirmHook;
    if (code == HCBT_ACTIVATE && IsDialog(reinterpret_cast<HWND>(wParam))) {
        const HWND box = reinterpret_cast<HWND>(wParam);
        SetWindowSubclass(box, CancelMeansNo, 1, 0);
        EnableMenuItem(GetSystemMenu(box, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_ENABLED);
        UnhookWindowsHookEx(confirmHook);
        confirmHook = nullptr;
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

}  // namespace

void ShowMessageBox(HWND owner, std::string_view text) { Box(owner, text, ApplicationTitle(), MB_OK); }

bool ConfirmBox(HWND owner, std::string_view question) {
    confirmHook = SetWindowsHookExW(WH_CBT, OnConfirmActivate, nullptr, GetCurrentThreadId());
    const int answer = Box(owner, question, text::ToWide(ConfirmTitle), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1);
    if (confirmHook) UnhookWindowsHookEx(confirmHook);
    confirmHook = nullptr;
    return answer == IDYES;
}

void ShowErrorBox(HWND owner, std::string_view message) {
    Box(owner, ErrorBoxText(message), ApplicationTitle(), MB_OK | MB_ICONSTOP);
}

}  // namespace win32
