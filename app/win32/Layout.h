// The window as designed: every control's kind, style, text and client
// geometry in pixels (96 per inch). Creation order is tab order; the
// controls outside it come last.
#pragma once

#include <windows.h>
#include <commctrl.h>

namespace win32 {

enum ControlId : int {
    IdButton1 = 101,
    IdListBox1,
    IdProgressBar1,
    IdProgressBar2,
    IdEdit1,
    IdComboBox1,
    IdButton4,
    IdCheckBox1,
    IdButton2,
    IdCheckBox2,
    IdSpeedButton1,
    IdLabel2,
    IdLabel1,
    IdN1 = 201,  // the menu item
};

struct ControlDesign {
    ControlId id;
    const char* name;  // the designer's, for messages
    const wchar_t* windowClass;
    DWORD style;
    DWORD exStyle;
    const wchar_t* text;
    RECT bounds;  // left, top, right, bottom in the client area
};

constexpr RECT Bounds(int left, int top, int width, int height) { return {left, top, left + width, top + height}; }

inline constexpr wchar_t WindowClass[] = L"TForm1";
inline constexpr wchar_t Caption[] = L"Версия 20.04.10";
inline constexpr wchar_t MenuItemText[] = L"Справка";
inline constexpr RECT OuterBounds = Bounds(279, 114, 498, 345);
inline constexpr DWORD WindowStyle = WS_OVERLAPPEDWINDOW;
inline constexpr wchar_t FontFace[] = L"MS Sans Serif";
inline constexpr int FontPoints = 8;
inline constexpr int LogLineHeight = 13;
inline constexpr int ZoneListHeight = 120;  // the combo box's drop-down list, below its 21 pixels

inline constexpr DWORD Child = WS_CHILD | WS_VISIBLE;

inline constexpr ControlDesign Controls[] = {
    {IdButton1, "Button1", L"Button", Child | WS_TABSTOP | BS_PUSHBUTTON, 0, L"Перенос выделенного",
     Bounds(4, 4, 125, 25)},
    // No data of its own: the window draws each row from its line store.
    {IdListBox1, "ListBox1", L"ListBox",
     Child | WS_TABSTOP | WS_VSCROLL | LBS_NODATA | LBS_OWNERDRAWFIXED | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY,
     WS_EX_CLIENTEDGE, L"", Bounds(4, 52, 473, 161)},
    {IdProgressBar1, "ProgressBar1", PROGRESS_CLASSW, Child, 0, L"", Bounds(4, 244, 473, 17)},
    {IdProgressBar2, "ProgressBar2", PROGRESS_CLASSW, Child, 0, L"", Bounds(4, 264, 473, 17)},
    {IdEdit1, "Edit1", L"Edit", Child | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, L"60",
     Bounds(252, 220, 29, 21)},
    {IdComboBox1, "ComboBox1", L"ComboBox", Child | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 0, L"1",
     Bounds(76, 220, 41, 21)},
    {IdButton4, "Button4", L"Button", Child | WS_TABSTOP | BS_PUSHBUTTON, 0, L"Перенос всех", Bounds(132, 4, 93, 25)},
    {IdCheckBox1, "CheckBox1", L"Button", Child | WS_TABSTOP | BS_AUTOCHECKBOX, 0, L"Видимые карты",
     Bounds(120, 32, 109, 17)},
    {IdButton2, "Button2", L"Button", Child | WS_TABSTOP | BS_PUSHBUTTON, 0, L"Вписанные в окно",
     Bounds(228, 4, 103, 25)},
    {IdCheckBox2, "CheckBox2", L"Button", Child | WS_TABSTOP | BS_AUTOCHECKBOX, 0, L"Только полностью вписанные",
     Bounds(280, 32, 181, 17)},
    // Mouse only: the window keeps it from ever taking the focus.
    {IdSpeedButton1, "SpeedButton1", L"Button", Child | BS_PUSHBUTTON, 0, L"Перенос видимых", Bounds(4, 28, 109, 22)},
    {IdLabel2, "Label2", L"Static", Child | SS_LEFT | SS_NOPREFIX, 0, L"Номер зоны", Bounds(4, 224, 63, 13)},
    {IdLabel1, "Label1", L"Static", Child | SS_LEFT | SS_NOPREFIX, 0, L"Осевой меридиан", Bounds(152, 224, 91, 13)},
};

constexpr const ControlDesign& Design(ControlId id) {
    for (const ControlDesign& c : Controls)
        if (c.id == id) return c;
    return Controls[0];
}

// The captions that follow CheckBox1.
inline constexpr wchar_t VisibleMapsText[] = L"Видимые карты";
inline constexpr wchar_t HiddenMapsText[] = L"Скрытые карты";
inline constexpr wchar_t TransferVisibleText[] = L"Перенос видимых";
inline constexpr wchar_t TransferHiddenText[] = L"Перенос скрытых";

}  // namespace win32
