/*
 * Tests TForm1's main window against its intended layout and behaviour: captions, bounds, styles,
 * fonts, tab order, key handling, the log list, its owner-drawn rows, progress bars, the help box
 * and command runs. The fixture builds a form with default WindowCommands, shows it and pumps
 * messages before each test. Tests that need commands reset the form and reopen it with callbacks
 * that count runs or act on the CommandWindow. Modal boxes are opened and answered through
 * WithBox. CommandTest skips the fixture's opening, so each of its tests opens its own form but
 * still shares the teardown.
 */
#include "app/win32/Boxes.h"
#include "app/win32/Layout.h"
#include "app/win32/tests/Win32Probe.h"
#include "app/win32/Unit1.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class WindowTest : public testing::Test {
protected:
    void SetUp() override { Open(); }
    void TearDown() override {
        // The form is destroyed first, which can post WM_QUIT; draining afterwards keeps that quit
        // from instantly closing a box in a later test.
        form.reset();
        DrainQuit();
    }
    void Open(WindowCommands commands = {}) {
        // The first argument is the decimal separator the form starts with, as
        // DecimalSeparatorIsReadAgainWhenTheSettingsChange shows with U','.
        form = std::make_unique<TForm1>(U'.', std::move(commands));
        form->Show();
        // Pumps once so the messages from creating and showing the window are handled before a
        // test reads state.
        form->ProcessMessages();
    }
    // As a mouse click would: the press and the release at the middle.
    void Click(HWND control) {
        RECT r;
        GetClientRect(control, &r);
        // Client coordinates: a 125×25 client area gives the point (62, 12).
        const LPARAM middle = MAKELPARAM(r.right / 2, r.bottom / 2);
        // Sent, not posted, so each press and release is handled before Click returns.
        SendMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, middle);
        SendMessageW(control, WM_LBUTTONUP, 0, middle);
    }

    // Long enough for the list to hear of every appended line.
    void Settle() {
        // Pumps repeatedly for 200 ms rather than once, so messages posted while handling others
        // also get their turn.
        const ULONGLONG end = GetTickCount64() + 200;
        while (GetTickCount64() < end) {
            form->ProcessMessages();
            Sleep(5);
        }
    }

    std::unique_ptr<TForm1> form;
};

TEST_F(WindowTest, WindowAndControlsStartAsDesigned) {
    EXPECT_EQ(TextOf(form->Handle()), L"Версия 20.04.10");
    RECT outer;
    GetWindowRect(form->Handle(), &outer);
    // Screen coordinates of the outer frame: left 279, top 114, 498 wide, 345 high.
    EXPECT_TRUE(Equal(outer, {279, 114, 279 + 498, 114 + 345})) << Show(outer);
    const LONG style = GetWindowLongW(form->Handle(), GWL_STYLE);
    for (LONG bit : {WS_THICKFRAME, WS_SYSMENU, WS_MINIMIZEBOX, WS_MAXIMIZEBOX}) EXPECT_TRUE(style & bit) << bit;

    const struct {
        HWND control;
        const wchar_t* windowClass;
        const wchar_t* text;
        RECT bounds;
        // The style is masked with typeMask before comparing with type; for the list box,
        // LBS_SORT, LBS_MULTIPLESEL and LBS_EXTENDEDSEL fall inside the mask but not the expected
        // value, so they must be clear.
        LONG typeMask, type;  // the kind within the class
        const char* why;
    } controls[] = {
        {form->Button1, L"Button", L"Перенос выделенного", {4, 4, 129, 29}, BS_TYPEMASK, BS_PUSHBUTTON, "push button"},
        {form->Button4, L"Button", L"Перенос всех", {132, 4, 225, 29}, BS_TYPEMASK, BS_PUSHBUTTON, "push button"},
        {form->Button2, L"Button", L"Вписанные в окно", {228, 4, 331, 29}, BS_TYPEMASK, BS_PUSHBUTTON, "push button"},
        {form->SpeedButton1,
         L"Button",
         L"Перенос видимых",
         {4, 28, 113, 50},
         BS_TYPEMASK,
         BS_PUSHBUTTON,
         "a push button outside the tab order"},
        {form->CheckBox1, L"Button", L"Видимые карты", {120, 32, 229, 49}, BS_TYPEMASK, BS_AUTOCHECKBOX, "check box"},
        {form->CheckBox2,
         L"Button",
         L"Только полностью вписанные",
         {280, 32, 461, 49},
         BS_TYPEMASK,
         BS_AUTOCHECKBOX,
         "check box"},
        {form->ListBox1,
         L"ListBox",
         L"",
         {4, 52, 477, 213},
         LBS_NODATA | LBS_OWNERDRAWFIXED | LBS_NOINTEGRALHEIGHT | LBS_SORT | LBS_MULTIPLESEL | LBS_EXTENDEDSEL,
         LBS_NODATA | LBS_OWNERDRAWFIXED | LBS_NOINTEGRALHEIGHT,
         "data-less, single selection, unsorted"},
        {form->Label2, L"Static", L"Номер зоны", {4, 224, 67, 237}, SS_TYPEMASK, SS_LEFT, "label"},
        {form->ComboBox1, L"ComboBox", L"1", {76, 220, 117, 241}, 3, CBS_DROPDOWN, "editable drop-down"},
        {form->Label1, L"Static", L"Осевой меридиан", {152, 224, 243, 237}, SS_TYPEMASK, SS_LEFT, "label"},
        {form->Edit1, L"Edit", L"60", {252, 220, 281, 241}, ES_MULTILINE, 0, "single line"},
        {form->ProgressBar1, PROGRESS_CLASSW, L"", {4, 244, 477, 261}, PBS_VERTICAL, 0, "horizontal"},
        {form->ProgressBar2, PROGRESS_CLASSW, L"", {4, 264, 477, 281}, PBS_VERTICAL, 0, "horizontal"},
    };
    for (const auto& c : controls) {
        // Names the failing control in every expectation that follows.
        SCOPED_TRACE(testing::Message() << c.why << ": " << testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(ClassOf(c.control), c.windowClass);
        EXPECT_EQ(TextOf(c.control), c.text);
        const RECT bounds = ClientBoundsOf(c.control);
        EXPECT_TRUE(Equal(bounds, c.bounds)) << Show(bounds);
        EXPECT_EQ(GetWindowLongW(c.control, GWL_STYLE) & c.typeMask, c.type);
        EXPECT_TRUE(IsWindowVisible(c.control));
        EXPECT_TRUE(IsWindowEnabled(c.control));

        LOGFONTW font{};
        // If the control has no font set, the handle is null, the struct stays zeroed, and the
        // face-name check fails.
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(c.control, WM_GETFONT, 0, 0)), sizeof font, &font);
        EXPECT_STREQ(font.lfFaceName, L"MS Sans Serif");
        EXPECT_EQ(font.lfHeight, -11);  // 8 points at 96 pixels per inch
    }
}

TEST_F(WindowTest, InputsLogBarsAndMenuStartAsDesigned) {
    EXPECT_EQ(form->MeridianText(), "60");
    EXPECT_EQ(form->ZoneText(), "1");
    // ASSERT stops the test before the loop reads items that are not there.
    ASSERT_EQ(SendMessageW(form->ComboBox1, CB_GETCOUNT, 0, 0), 3);
    for (int i = 0; i < 3; ++i) {
        wchar_t item[8] = {};
        SendMessageW(form->ComboBox1, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
        EXPECT_EQ(std::wstring(item), std::to_wstring(i + 1));
    }
    // No length limit: the largest a single-line edit takes.
    EXPECT_EQ(SendMessageW(form->Edit1, EM_GETLIMITTEXT, 0, 0), 0x7FFFFFFE);
    COMBOBOXINFO combo{};
    combo.cbSize = sizeof combo;
    ASSERT_TRUE(GetComboBoxInfo(form->ComboBox1, &combo));
    // The combo's editable part is its own edit control; GetComboBoxInfo gives its handle so the
    // same limit can be checked there.
    EXPECT_EQ(SendMessageW(combo.hwndItem, EM_GETLIMITTEXT, 0, 0), 0x7FFFFFFE);

    EXPECT_TRUE(form->VisibleMapsChecked());
    EXPECT_TRUE(form->WhollyInsideChecked());
    EXPECT_EQ(SendMessageW(form->ListBox1, LB_GETCOUNT, 0, 0), 0);
    // Thirteen pixels, the same height as the strip that Picture draws rows into.
    EXPECT_EQ(SendMessageW(form->ListBox1, LB_GETITEMHEIGHT, 0, 0), 13);
    for (HWND bar : {form->ProgressBar1, form->ProgressBar2}) {
        PBRANGE range{};
        SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
        EXPECT_EQ(range.iLow, 0);
        EXPECT_EQ(range.iHigh, 100);
        EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 0);
    }

    const HMENU menu = GetMenu(form->Handle());
    ASSERT_EQ(GetMenuItemCount(menu), 1);
    wchar_t item[32] = {};
    GetMenuStringW(menu, 0, item, 32, MF_BYPOSITION);
    EXPECT_STREQ(item, L"Справка");
    // No submenu, so the single top-level item is a command and not a drop-down.
    EXPECT_EQ(GetSubMenu(menu, 0), nullptr);  // runs at once
}

TEST_F(WindowTest, FocusStartsOnButton1AndTabsInDesignedOrder) {
    EXPECT_EQ(GetFocus(), form->Button1);
    const HWND order[] = {form->Button1, form->ListBox1,  form->Edit1,   form->ComboBox1,
                          form->Button4, form->CheckBox1, form->Button2, form->CheckBox2};
    // What the dialog manager walks on Tab, and the keys themselves.
    for (std::size_t i = 0; i < std::size(order); ++i) {
        // The modulo wraps the last control back to the first.
        const HWND next = order[(i + 1) % std::size(order)];
        EXPECT_EQ(GetNextDlgTabItem(form->Handle(), order[i], FALSE), next) << i;
    }
    // Starts at 1 because focus begins on Button1; the eighth press wraps back to order[0].
    for (std::size_t i = 1; i <= std::size(order); ++i) {
        // Posted to whatever holds focus, then pumped, as a real Tab key would be.
        PostMessageW(GetFocus(), WM_KEYDOWN, VK_TAB, 0);
        form->ProcessMessages();
        const HWND focus = GetFocus();
        const HWND expected = order[i % std::size(order)];
        // A combo box's focus is in its edit part.
        EXPECT_TRUE(focus == expected || GetParent(focus) == expected) << i;
    }
    // None of these may be a tab stop; SpeedButton1 is reached only by mouse.
    for (HWND outside : {form->SpeedButton1, form->ProgressBar1, form->ProgressBar2, form->Label1, form->Label2})
        EXPECT_FALSE(GetWindowLongW(outside, GWL_STYLE) & WS_TABSTOP);
}

TEST_F(WindowTest, SpeedButtonRunsItsCommandWithoutTakingTheFocus) {
    int runs = 0;
    // The old window is destroyed before Open builds the new one.
    form.reset();
    Open({.transferByVisibility = [&](CommandWindow&) { ++runs; }});
    SetFocus(form->Edit1);
    // The press is sent straight to the control, so only the control's own handling decides
    // whether focus moves.
    Click(form->SpeedButton1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(GetFocus(), form->Edit1);
    Click(form->Button4);  // a stock button for comparison
    // A stock push button takes focus on the mouse press, which shows that keeping focus on Edit1
    // is down to SpeedButton1.
    EXPECT_EQ(GetFocus(), form->Button4);
}

TEST_F(WindowTest, EnterAndSpacePressTheFocusedButtonOnly) {
    int runs = 0;
    form.reset();
    Open({.transferAll = [&](CommandWindow&) { ++runs; }});
    const struct {
        HWND focus;
        UINT key;
        int runs;
        const char* why;
    } cases[] = {
        {form->Button4, VK_RETURN, 1, "Enter on the button"},
        {form->Button4, VK_SPACE, 2, "Space on the button"},
        {form->Edit1, VK_RETURN, 2, "no default button: Enter in an edit presses nothing"},
        {form->Button1, VK_RETURN, 2, "another button's command, empty here"},
    };
    for (const auto& c : cases) {
        SetFocus(c.focus);
        PostMessageW(c.focus, WM_KEYDOWN, c.key, 0);
        // 0xC0000000 sets the previous-state and transition bits, as a real key release carries.
        PostMessageW(c.focus, WM_KEYUP, c.key, 0xC0000000);
        form->ProcessMessages();
        EXPECT_EQ(runs, c.runs) << c.why;
    }
}

TEST_F(WindowTest, CheckBox1KeepsBothCaptionsInStep) {
    const struct {
        bool checked;
        const wchar_t* box;
        const wchar_t* button;
    } steps[] = {
        {false, L"Скрытые карты", L"Перенос скрытых"},
        {true, L"Видимые карты", L"Перенос видимых"},
    };
    for (const auto& s : steps) {
        // BM_CLICK toggles the box: the first step unchecks it from its checked start, the second
        // checks it again.
        SendMessageW(form->CheckBox1, BM_CLICK, 0, 0);
        EXPECT_EQ(form->VisibleMapsChecked(), s.checked);
        EXPECT_EQ(TextOf(form->CheckBox1), s.box);
        EXPECT_EQ(TextOf(form->SpeedButton1), s.button);
        EXPECT_TRUE(form->WhollyInsideChecked());
        EXPECT_EQ(TextOf(form->CheckBox2), L"Только полностью вписанные");
    }
}

TEST_F(WindowTest, InputsAreReadAsTypedWithoutALimit) {
    const std::wstring longText(40000, L'7');
    SetWindowTextW(form->Edit1, L"");
    // Inserted as typed input would be, and then checked that none was cut.
    SendMessageW(form->Edit1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(longText.c_str()));
    EXPECT_EQ(form->MeridianText().size(), longText.size());
    // The combo keeps whatever text it is given, including a trailing space, non-digits and the
    // empty string.
    for (const wchar_t* zone : {L"1 ", L"4", L"зона", L""}) {
        SetWindowTextW(form->ComboBox1, zone);
        EXPECT_EQ(TextOf(form->ComboBox1), zone);
    }
    SetWindowTextW(form->ComboBox1, L"1 ");
    // ZoneText passes the text on as typed, so the trailing space survives.
    EXPECT_EQ(form->ZoneText(), "1 ");
}

TEST_F(WindowTest, LogAppendsManyLinesWithoutSelectingOrScrolling) {
    constexpr int Lines = 200000;
    for (int i = 0; i < Lines; ++i) form->AppendLog("vertex " + std::to_string(i));
    Settle();
    EXPECT_EQ(SendMessageW(form->ListBox1, LB_GETCOUNT, 0, 0), Lines);
    // A top index of 0 and LB_ERR for the selection show that appending neither scrolls nor
    // selects.
    EXPECT_EQ(SendMessageW(form->ListBox1, LB_GETTOPINDEX, 0, 0), 0);
    EXPECT_EQ(SendMessageW(form->ListBox1, LB_GETCURSEL, 0, 0), LB_ERR);
    // Log() keeps the lines themselves, indexed from zero, so the last is Lines − 1.
    EXPECT_EQ(form->Log().Line(Lines - 1), "vertex " + std::to_string(Lines - 1));

    // Where the user has scrolled to and what they selected stay put.
    SendMessageW(form->ListBox1, LB_SETTOPINDEX, 1000, 0);
    // The scroll position and the selection are set before the append, and the checks after it
    // show the append leaves both unchanged.
    SendMessageW(form->ListBox1, LB_SETCURSEL, 1005, 0);
    form->AppendLog("Объект 7 Дороги");
    Settle();
    EXPECT_EQ(SendMessageW(form->ListBox1, LB_GETTOPINDEX, 0, 0), 1000);
    EXPECT_EQ(SendMessageW(form->ListBox1, LB_GETCURSEL, 0, 0), 1005);
    // The appended line takes index Lines, right after the first batch.
    EXPECT_EQ(form->Log().Line(Lines), "Объект 7 Дороги");
}

// A row as the window draws it for the list, and a line as plain text
// output draws it: equal pictures mean the row shows exactly that line.
std::vector<DWORD> Picture(const std::function<void(HDC, const RECT&)>& draw) {
    // 400×13, so a strip is exactly one list row high.
    const RECT rect{0, 0, 400, 13};
    BITMAPINFO info{};
    // A negative height gives a top-down DIB, so pixel rows are stored in on-screen order; at 32
    // bits each pixel is one DWORD.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), rect.right, -rect.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    const HDC dc = CreateCompatibleDC(nullptr);
    const HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ old = SelectObject(dc, bitmap);
    draw(dc, rect);
    // Pending GDI drawing is flushed to the bits before they are read.
    GdiFlush();
    const auto* pixels = static_cast<const DWORD*>(bits);
    std::vector<DWORD> picture(pixels, pixels + rect.right * rect.bottom);
    // The old bitmap is selected back first, because a bitmap still selected into a DC cannot be
    // deleted.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return picture;
}

std::vector<DWORD> RowPicture(TForm1& form, UINT row) {
    return Picture([&](HDC dc, const RECT& rect) {
        // Fields in DRAWITEMSTRUCT order: control type, id, item, action, state, list handle, DC,
        // rectangle, item data; sent to the form, which is the list's parent.
        DRAWITEMSTRUCT item{ODT_LISTBOX, win32::IdListBox1, row, ODA_DRAWENTIRE, 0, form.ListBox1, dc, rect, 0};
        SendMessageW(form.Handle(), WM_DRAWITEM, win32::IdListBox1, reinterpret_cast<LPARAM>(&item));
    });
}

std::vector<DWORD> TextPicture(HFONT font, const std::wstring& text) {
    return Picture([&](HDC dc, const RECT& rect) {
        // Expected look of a row: window background, window-text colour, text two pixels in from
        // the left and clipped to the strip.
        FillRect(dc, &rect, GetSysColorBrush(COLOR_WINDOW));
        SelectObject(dc, font);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        ExtTextOutW(dc, 2, 0, ETO_CLIPPED, &rect, text.data(), static_cast<UINT>(text.size()), nullptr);
    });
}

TEST_F(WindowTest, EachRowShowsItsOwnLine) {
    const struct {
        const char* line;
        const wchar_t* shown;
    } lines[] = {
        {"0 590925,865 2243911,563 0", L"0 590925,865 2243911,563 0"},
        {"", L""},
        {"100001 Реки и ручьи", L"100001 Реки и ручьи"},
    };
    for (const auto& l : lines) form->AppendLog(l.line);
    // Shows that the comparison can tell one drawn character from an empty strip.
    EXPECT_NE(TextPicture(form->Font(), L"0"), TextPicture(form->Font(), L""));  // the comparison sees text
    for (UINT row = 0; row < std::size(lines); ++row)
        EXPECT_EQ(RowPicture(*form, row), TextPicture(form->Font(), lines[row].shown)) << row;
    // Row 3 is past the three appended lines, so it must draw as an empty strip.
    EXPECT_EQ(RowPicture(*form, 3), TextPicture(form->Font(), L"")) << "a row beyond the log is blank";
}

TEST_F(WindowTest, ProgressBarsTakeTheirPositions) {
    form->SetVertexProgress(38);
    form->SetShapeProgress(100);
    EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETPOS, 0, 0), 38);
    EXPECT_EQ(SendMessageW(form->ProgressBar2, PBM_GETPOS, 0, 0), 100);
}

TEST_F(WindowTest, DecimalSeparatorIsReadAgainWhenTheSettingsChange) {
    form.reset();
    // Built without Show; only the separator is under test here.
    form = std::make_unique<TForm1>(U',');
    EXPECT_EQ(form->DecimalSeparator(), U',');
    SendMessageW(form->Handle(), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"intl"));
    // After an "intl" settings change, the separator comes from the system reading and no longer
    // from the constructor's argument.
    EXPECT_EQ(form->DecimalSeparator(), win32::ReadDecimalSeparator());
}

TEST_F(WindowTest, HelpShowsItsTextInTheMessageBox) {
    const SeenBox seen =
        WithBox([&] { SendMessageW(form->Handle(), WM_COMMAND, win32::IdN1, 0); }, PressKey(VK_RETURN), form->Handle());
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.text,
              L"Предназначена для переноса объектов из СК-42 с учетом Х-6000000 и заданного осевого меридиана в "
              L"МСК-74 с учетом номера зоны. Можно перенести один выделенный, все и в видимых или невидимых картах");
    // Counted in UTF-16 units, each Cyrillic letter being one unit.
    EXPECT_EQ(seen.text.size(), 194u);
    EXPECT_EQ(seen.title, win32::ApplicationTitle());
    EXPECT_EQ(seen.icon, nullptr);
    // The form was disabled while the box was up, and it is enabled again once the box closes.
    EXPECT_FALSE(seen.ownerEnabled);
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
}

// Commands with scripted bodies.
class CommandTest : public WindowTest {
protected:
    // Empty so that each test calls Open with its own commands.
    void SetUp() override {}
    std::vector<HWND> CommandControls() { return {form->Button1, form->Button4, form->Button2, form->SpeedButton1}; }
};

TEST_F(CommandTest, NoSecondCommandStartsWhileOneRuns) {
    int runs = 0;
    // While the command runs, the command controls are disabled and the inputs stay live; direct
    // calls and a posted BM_CLICK try to start a second command, which would add 1 or 100 to runs.
    Open({.transferSelected =
              [&](CommandWindow& window) {
                  ++runs;
                  for (HWND control : CommandControls()) EXPECT_FALSE(IsWindowEnabled(control));
                  for (HWND live : {form->Edit1, form->ComboBox1, form->CheckBox1, form->CheckBox2, form->ListBox1})
                      EXPECT_TRUE(IsWindowEnabled(live));
                  form->Button1Click();  // what a click that got through would do
                  form->SpeedButton1Click();
                  PostMessageW(form->Button4, BM_CLICK, 0, 0);
                  window.ProcessMessages();
              },
          .transferAll = [&](CommandWindow&) { runs += 100; },
          .transferByVisibility = [&](CommandWindow&) { runs += 100; }});
    form->Button1Click();
    EXPECT_EQ(runs, 1);
    for (HWND control : CommandControls()) EXPECT_TRUE(IsWindowEnabled(control));
    // Focus returns to the button that started the run once the controls come back.
    EXPECT_EQ(GetFocus(), form->Button1);
}

TEST_F(CommandTest, AnEscapingErrorIsShownAndTheControlsComeBack) {
    Open({.transferAll = [](CommandWindow& window) {
        window.AppendLog("before the error");
        throw std::runtime_error("Неизвестный номер зоны '4'");
    }});
    SetFocus(form->Button4);
    // No owner is passed, so ownerEnabled is not read here.
    const SeenBox seen = WithBox([&] { SendMessageW(form->Button4, BM_CLICK, 0, 0); }, PressKey(VK_RETURN));
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.text, L"Неизвестный номер зоны '4'");  // ends below "."
    // LoadIconW with a null instance returns the shared system icon, so its handle can be compared
    // with the one the box shows.
    EXPECT_EQ(seen.icon, LoadIconW(nullptr, IDI_HAND));
    for (HWND control : CommandControls()) EXPECT_TRUE(IsWindowEnabled(control));
    EXPECT_EQ(GetFocus(), form->Button4);
    // Log lines added before the throw are kept.
    EXPECT_EQ(form->Log().Line(0), "before the error");
}

TEST_F(CommandTest, ClosingDuringARunLetsItFinishThenCloses) {
    bool finished = false;
    SeenBox afterClose;
    // Starts true, so false can only come from Confirm answering without waiting.
    bool confirmed = true;
    Open({.transferInsideView = [&](CommandWindow& window) {
        PostMessageW(form->Handle(), WM_CLOSE, 0, 0);
        window.ProcessMessages();
        // The posted close is handled during the run, but the window must stay alive until the
        // command returns.
        EXPECT_TRUE(IsWindow(form->Handle())) << "closed under the run";
        window.AppendLog("after the close");
        afterClose = WithBox([&] { window.ShowMessage("Объекты перенесены"); }, PressKey(VK_RETURN));
        confirmed = window.Confirm("Будете переносить объект?  7");
        finished = true;
    }});
    form->Button2Click();
    EXPECT_TRUE(finished);
    // After a close, ShowMessage returns without a box, so WithBox sees none.
    EXPECT_FALSE(afterClose.opened) << "a box after the close waited for the user";
    EXPECT_FALSE(confirmed);
    // Once the run finishes, the deferred close destroys the window and posts a quit.
    EXPECT_EQ(form->Handle(), nullptr);
    EXPECT_TRUE(QuitPosted());
}

TEST_F(CommandTest, AnErrorAfterTheCloseIsNotWaitedFor) {
    Open({.transferAll = [&](CommandWindow& window) {
        PostMessageW(form->Handle(), WM_CLOSE, 0, 0);
        window.ProcessMessages();
        throw std::runtime_error("host gone");
    }});
    const SeenBox seen = WithBox([&] { form->Button4Click(); }, PressKey(VK_RETURN));
    // The escaping error after the close opens no box; WithBox kills its own timer when `open`
    // returns.
    EXPECT_FALSE(seen.opened);
    EXPECT_EQ(form->Handle(), nullptr);
}

TEST_F(WindowTest, ClosingWhenIdleCloses) {
    PostMessageW(form->Handle(), WM_CLOSE, 0, 0);
    form->ProcessMessages();
    EXPECT_EQ(form->Handle(), nullptr);
    // An idle close destroys the window at once; QuitPosted removes the quit message, leaving
    // nothing for TearDown to drain.
    EXPECT_TRUE(QuitPosted());
}

}  // namespace
