#include "app/win32/Unit1.h"

#include "app/BoxTexts.h"
#include "app/win32/Boxes.h"
#include "app/win32/Layout.h"
#include "geodesy/Geodesy.h"
#include "text/Unicode.h"

#include <commctrl.h>
#include <windowsx.h>

#include <exception>
#include <stdexcept>

TForm1* Form1 = nullptr;

using namespace win32;

namespace {

[[noreturn]] void ThrowLastError(const char* what) {
    throw std::runtime_error(std::string(what) + " failed, error " + std::to_string(GetLastError()));
}

void RegisterWindowClass(WNDPROC procedure) {
    static const bool registered = [procedure] {
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = WindowClass;
        return RegisterClassExW(&windowClass) != 0;
    }();
    if (!registered) ThrowLastError("RegisterClassExW");
}

HFONT CreateWindowFont() {
    const HDC screen = GetDC(nullptr);
    const int height = -MulDiv(FontPoints, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, FontFace);
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

bool IsChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

}  // namespace

TForm1::TForm1(char32_t decimalSeparator, WindowCommands commands)
    : decimalSeparator_(decimalSeparator), commands_(std::move(commands)) {
    RegisterWindowClass(WindowProc);
    font_ = CreateWindowFont();
    MainMenu1 = CreateMenu();
    AppendMenuW(MainMenu1, MF_STRING, IdN1, MenuItemText);
    const RECT& r = OuterBounds;
    // The window procedure takes over from WM_NCCREATE on, with `this`.
    handle_ = CreateWindowExW(0, WindowClass, Caption, WindowStyle, r.left, r.top, r.right - r.left, r.bottom - r.top,
                              nullptr, MainMenu1, GetModuleHandleW(nullptr), this);
    if (!handle_) {
        DestroyMenu(MainMenu1);
        DeleteObject(font_);
        ThrowLastError("CreateWindowExW");
    }
    try {
        CreateControls();
        SetUpControls();
    } catch (...) {
        DestroyWindow(handle_);
        DeleteObject(font_);
        throw;
    }
    lastFocus_ = Button1;
}

TForm1::~TForm1() {
    if (handle_) DestroyWindow(handle_);  // the menu goes with it
    DeleteObject(font_);
}

void TForm1::Show() {
    ShowWindow(handle_, SW_SHOW);
    UpdateWindow(handle_);
    SetFocus(lastFocus_);
}

HWND& TForm1::Field(int id) {
    switch (id) {
        case IdButton1:
            return Button1;
        case IdListBox1:
            return ListBox1;
        case IdProgressBar1:
            return ProgressBar1;
        case IdProgressBar2:
            return ProgressBar2;
        case IdEdit1:
            return Edit1;
        case IdComboBox1:
            return ComboBox1;
        case IdButton4:
            return Button4;
        case IdCheckBox1:
            return CheckBox1;
        case IdButton2:
            return Button2;
        case IdCheckBox2:
            return CheckBox2;
        case IdSpeedButton1:
            return SpeedButton1;
        case IdLabel2:
            return Label2;
        case IdLabel1:
            return Label1;
    }
    throw std::logic_error("no control with id " + std::to_string(id));
}

void TForm1::CreateControls() {
    for (const ControlDesign& c : Controls) {
        const RECT& b = c.bounds;
        // A combo box's height includes its drop-down list.
        const int height = (b.bottom - b.top) + (c.id == IdComboBox1 ? ZoneListHeight : 0);
        const HWND control =
            CreateWindowExW(c.exStyle, c.windowClass, c.text, c.style, b.left, b.top, b.right - b.left, height, handle_,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), GetModuleHandleW(nullptr), nullptr);
        if (!control) ThrowLastError("CreateWindowExW");
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        Field(c.id) = control;
    }
}

// The initial states the table cannot hold.
void TForm1::SetUpControls() {
    for (const geodesy::ZoneRow& zone : geodesy::Msk74Zones)
        SendMessageW(ComboBox1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text::ToWide(zone.text).c_str()));
    SendMessageW(ComboBox1, CB_SETCURSEL, 0, 0);
    SendMessageW(ComboBox1, CB_LIMITTEXT, 0, 0);  // no limit
    // The closed box is as high as designed whatever the font makes of it.
    RECT combo;
    GetWindowRect(ComboBox1, &combo);
    const int designed = Design(IdComboBox1).bounds.bottom - Design(IdComboBox1).bounds.top;
    const LRESULT field = SendMessageW(ComboBox1, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
    if (combo.bottom - combo.top != designed)
        SendMessageW(ComboBox1, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1),
                     field + designed - (combo.bottom - combo.top));

    SendMessageW(Edit1, EM_SETLIMITTEXT, 0, 0);  // no limit
    SendMessageW(ListBox1, LB_SETITEMHEIGHT, 0, LogLineHeight);
    for (HWND bar : {ProgressBar1, ProgressBar2}) {
        SendMessageW(bar, PBM_SETRANGE32, 0, 100);
        SendMessageW(bar, PBM_SETPOS, 0, 0);
    }
    SendMessageW(CheckBox1, BM_SETCHECK, BST_CHECKED, 0);
    SendMessageW(CheckBox2, BM_SETCHECK, BST_CHECKED, 0);
    SetWindowSubclass(SpeedButton1, SpeedButtonProc, 1, reinterpret_cast<DWORD_PTR>(this));
}

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->handle_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TForm1*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->OnMessage(message, wParam, lParam);
}

LRESULT TForm1::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return 0;
        case WM_MEASUREITEM: {
            auto& item = *reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
            if (item.CtlID != IdListBox1) break;
            item.itemHeight = LogLineHeight;
            return TRUE;
        }
        case WM_DRAWITEM: {
            const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            if (item.CtlID != IdListBox1) break;
            DrawLogLine(item);
            return TRUE;
        }
        case WM_TIMER:
            if (wParam != LogSyncTimer) break;
            try {
                SyncLog();
            } catch (const std::exception&) {
                // The next append tries again at once and shows it.
            }
            return 0;
        case WM_ACTIVATE:
            OnActivate(LOWORD(wParam) != WA_INACTIVE);
            return 0;
        case WM_SETTINGCHANGE:
            decimalSeparator_ = ReadDecimalSeparator();
            break;
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            break;
        case WM_NCDESTROY:
            SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
            handle_ = nullptr;
            break;
    }
    return DefWindowProcW(handle_, message, wParam, lParam);
}

void TForm1::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return;  // also a menu item's code
    // Enter, which the dialog manager turns into IDOK here: there is no
    // default button, so it presses the focused push button, as in a dialog.
    if (id == IDOK) {
        const HWND focus = GetFocus();
        if (focus && IsChild(handle_, focus) && (SendMessageW(focus, WM_GETDLGCODE, 0, 0) & DLGC_UNDEFPUSHBUTTON))
            SendMessageW(focus, BM_CLICK, 0, 0);
        return;
    }
    switch (id) {
        case IdButton1:
            Button1Click();
            break;
        case IdButton4:
            Button4Click();
            break;
        case IdSpeedButton1:
            SpeedButton1Click();
            break;
        case IdButton2:
            Button2Click();
            break;
        case IdCheckBox1:
            CheckBox1Click();
            break;
        case IdN1:
            N1Click();
            break;
    }
}

// An overlapped window gives its focus up on deactivation and would take it
// itself on activation: the control that had it gets it back. A control a
// run has disabled gets it back when the run ends; the window holds it
// meanwhile.
void TForm1::OnActivate(bool active) {
    const HWND focus = GetFocus();
    if (!active) {
        if (focus && IsChild(handle_, focus)) lastFocus_ = focus;
        return;
    }
    SetFocus(lastFocus_ && IsWindowEnabled(lastFocus_) ? lastFocus_ : handle_);
}

void TForm1::OnClose() {
    if (MayClose()) DestroyWindow(handle_);  // else the run goes on to its end
}

void TForm1::DrawLogLine(const DRAWITEMSTRUCT& item) {
    const bool selected = (item.itemState & ODS_SELECTED) != 0;
    RECT rect = item.rcItem;
    FillRect(item.hDC, &rect, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    if (item.itemID < log_.Count()) {
        const std::wstring text = text::ToWide(log_.Line(item.itemID));
        const HGDIOBJ oldFont = SelectObject(item.hDC, font_);
        SetBkMode(item.hDC, TRANSPARENT);
        SetTextColor(item.hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        ExtTextOutW(item.hDC, rect.left + 2, rect.top, ETO_CLIPPED, &rect, text.data(), static_cast<UINT>(text.size()),
                    nullptr);
        SelectObject(item.hDC, oldFont);
    }
    if (item.itemState & ODS_FOCUS) DrawFocusRect(item.hDC, &rect);
}

// A push button that never takes the focus: it presses and clicks on its
// own so that the stock button's focus grab never happens.
LRESULT CALLBACK TForm1::SpeedButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                         DWORD_PTR self) {
    if (message == WM_NCDESTROY) RemoveWindowSubclass(button, SpeedButtonProc, id);
    if ((message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) || message == WM_CAPTURECHANGED)
        return reinterpret_cast<TForm1*>(self)->SpeedButtonMouse(message, wParam, lParam);
    return DefSubclassProc(button, message, wParam, lParam);
}

LRESULT TForm1::SpeedButtonMouse(UINT message, WPARAM wParam, LPARAM lParam) {
    const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    RECT client;
    GetClientRect(SpeedButton1, &client);
    switch (message) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            speedButtonTracking_ = true;
            SetCapture(SpeedButton1);
            SendMessageW(SpeedButton1, BM_SETSTATE, TRUE, 0);
            return 0;
        case WM_MOUSEMOVE:
            if (speedButtonTracking_) SendMessageW(SpeedButton1, BM_SETSTATE, PtInRect(&client, at), 0);
            return 0;
        case WM_LBUTTONUP: {
            if (!speedButtonTracking_) return 0;
            const bool inside = PtInRect(&client, at);
            ReleaseCapture();  // ends the tracking through WM_CAPTURECHANGED
            if (inside) SpeedButton1Click();
            return 0;
        }
        case WM_CAPTURECHANGED:
            speedButtonTracking_ = false;
            SendMessageW(SpeedButton1, BM_SETSTATE, FALSE, 0);
            return 0;
    }
    return DefSubclassProc(SpeedButton1, message, wParam, lParam);
}

void TForm1::Button1Click() { RunCommand(commands_.transferSelected); }
void TForm1::Button4Click() { RunCommand(commands_.transferAll); }
void TForm1::SpeedButton1Click() { RunCommand(commands_.transferByVisibility); }
void TForm1::Button2Click() { RunCommand(commands_.transferInsideView); }

void TForm1::CheckBox1Click() {
    const bool visible = IsChecked(CheckBox1);
    SetWindowTextW(CheckBox1, visible ? VisibleMapsText : HiddenMapsText);
    SetWindowTextW(SpeedButton1, visible ? TransferVisibleText : TransferHiddenText);
}

void TForm1::N1Click() { ShowMessage(HelpText); }

void TForm1::RunCommand(const WindowCommand& body) { CommandRunner::RunCommand(body, *this); }

// A disabled control loses the focus: the run's start notes it and its end
// gives it back.
void TForm1::RunStarting() {
    runFocus_ = GetFocus();
    if (runFocus_ && IsChild(handle_, runFocus_)) lastFocus_ = runFocus_;
}

void TForm1::RunEnded() {
    const HWND now = GetFocus();
    if (handle_ && (!now || now == handle_) && GetActiveWindow() == handle_ && IsWindow(runFocus_)) SetFocus(runFocus_);
}

void TForm1::SetCommandsEnabled(bool enabled) {
    for (HWND control : {Button1, Button4, Button2, SpeedButton1}) EnableWindow(control, enabled);
}

void TForm1::ShowRunError(std::string_view message) { ShowErrorBox(handle_, message); }

void TForm1::CloseAfterRun() {
    if (handle_) DestroyWindow(handle_);
}

// After a close during a run the boxes return at once: nobody waits on them.
void TForm1::ShowMessage(std::string_view text) {
    if (!ClosePending()) ShowMessageBox(handle_, text);
}

bool TForm1::Confirm(std::string_view question) { return !ClosePending() && ConfirmBox(handle_, question); }

std::string TForm1::MeridianText() { return text::ToUtf8(WindowText(Edit1)); }
std::string TForm1::ZoneText() { return text::ToUtf8(WindowText(ComboBox1)); }
bool TForm1::VisibleMapsChecked() { return IsChecked(CheckBox1); }
bool TForm1::WhollyInsideChecked() { return IsChecked(CheckBox2); }
char32_t TForm1::DecimalSeparator() { return decimalSeparator_; }

// The list hears of new lines at most every LogSyncMs: telling it costs
// milliseconds under Wine (scroll bar, invalidation), and a run appends a
// line per vertex. The first line after a pause shows at once; the timer
// brings the rest.
void TForm1::AppendLog(std::string_view line) {
    log_.Append(line);
    if (GetTickCount64() - lastLogSync_ >= LogSyncMs) {
        SyncLog();
    } else if (!logSyncTimer_) {
        SetTimer(handle_, LogSyncTimer, LogSyncMs, nullptr);
        logSyncTimer_ = true;
    }
}

void TForm1::SyncLog() {
    if (logSyncTimer_) KillTimer(handle_, LogSyncTimer);
    logSyncTimer_ = false;
    const LRESULT result = SendMessageW(ListBox1, LB_SETCOUNT, log_.Count(), 0);
    if (result == LB_ERR || result == LB_ERRSPACE) throw std::runtime_error("Unable to insert a line");
    lastLogSync_ = GetTickCount64();  // after a failure the next append tries at once
}

void TForm1::SetVertexProgress(int position) { SendMessageW(ProgressBar1, PBM_SETPOS, position, 0); }
void TForm1::SetShapeProgress(int position) { SendMessageW(ProgressBar2, PBM_SETPOS, position, 0); }

void TForm1::Dispatch(MSG& message) {
    if (handle_ && IsDialogMessageW(handle_, &message)) return;  // Tab, arrows, Enter on a button
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

// Never waits: what is queued now is dispatched, then the command goes on.
void TForm1::ProcessMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));  // for the loop outside
            return;
        }
        Dispatch(message);
    }
}

int TForm1::RunMessageLoop() {
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) return static_cast<int>(message.wParam);
        if (got < 0) ThrowLastError("GetMessageW");
        Dispatch(message);
    }
}
