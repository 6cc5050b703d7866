// What the tests read off windows, and a driver for the modal boxes: it
// finds the box a call opens, records it and closes it as a user would.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

std::wstring TextOf(HWND window);
std::wstring ClassOf(HWND window);
RECT ClientBoundsOf(HWND control);  // in its parent's client area
bool Equal(const RECT& a, const RECT& b);
std::string Show(const RECT& r);

// Takes any WM_QUIT out of the queue: a destroyed main window posts one, and
// a box would close on it at once.
void DrainQuit();
bool QuitPosted();  // and takes it out

struct SeenBox {
    bool opened = false;
    std::wstring title;
    std::wstring text;
    HICON icon = nullptr;               // the one shown, if any
    std::vector<std::wstring> buttons;  // left to right
    std::wstring defaultButton;
    bool ownerEnabled = true;  // of the window named to WithBox
    POINT centreOffset{};      // box centre minus the work area's centre
};

using BoxAnswer = std::function<void(HWND box)>;
BoxAnswer PressKey(UINT key);
BoxAnswer ClickButton(const std::wstring& text);
BoxAnswer CloseBox();  // its close box

// Runs `open`; when a box appears, records it and answers it.
SeenBox WithBox(const std::function<void()>& open, const BoxAnswer& answer, HWND owner = nullptr);
