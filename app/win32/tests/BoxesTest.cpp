/*
 * Tests the message, confirm and error boxes and the application title. Each case opens a box
 * through WithBox, which runs the call, answers the box the given way and reports what it saw:
 * title, text, icon, buttons, default button, whether the owner was enabled, and the centre
 * offset. One Owner window serves all cases of a test, so a box that left it disabled would fail
 * the next case.
 */
#include "app/win32/Boxes.h"
#include "app/win32/tests/Win32Probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The boxes' owner: a plain window that the box must keep input from.
struct Owner {
    // Visible, so the box has an on-screen owner to disable and to centre against; it is created
    // when the struct is built and destroyed with it.
    HWND handle = CreateWindowExW(0, L"Static", L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    ~Owner() { DestroyWindow(handle); }
};

void ExpectCentred(const SeenBox& seen) {
    // The two offsets together may come to at most 2 pixels: offsets 1 and -1 pass, 2 and 1 fail.
    EXPECT_LE(std::abs(seen.centreOffset.x) + std::abs(seen.centreOffset.y), 2)
        << seen.centreOffset.x << "," << seen.centreOffset.y;
}

}  // namespace

TEST(ApplicationTitle, ComesFromTheExecutablesName) { EXPECT_EQ(win32::ApplicationTitle(), L"App_win32_tests"); }

TEST(MessageBox, HasNoIconAndOneOkThatEnterEscClickAndCloseClose) {
    const struct {
        const char* how;
        BoxAnswer answer;
    } cases[] = {
        {"Enter", PressKey(VK_RETURN)},
        {"Esc", PressKey(VK_ESCAPE)},
        {"OK", ClickButton(L"OK")},
        {"close box", CloseBox()},
    };
    Owner owner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Each of the four answers (Enter, Esc, the OK button, the close box) must close a box
        // that has only OK.
        const SeenBox seen =
            WithBox([&] { win32::ShowMessageBox(owner.handle, "Объект перенесен"); }, c.answer, owner.handle);
        ASSERT_TRUE(seen.opened);
        EXPECT_EQ(seen.title, win32::ApplicationTitle());
        EXPECT_EQ(seen.text, L"Объект перенесен");
        EXPECT_EQ(seen.icon, nullptr);
        EXPECT_EQ(seen.buttons, std::vector<std::wstring>{L"OK"});
        EXPECT_EQ(seen.defaultButton, L"OK");
        // The owner is disabled while the box is open and enabled again once it has closed.
        EXPECT_FALSE(seen.ownerEnabled);
        ExpectCentred(seen);
        EXPECT_TRUE(IsWindowEnabled(owner.handle));
    }
}

TEST(ConfirmBox, AnswersYesOnlyWhenYesIsPressed) {
    const struct {
        const char* how;
        BoxAnswer answer;
        bool yes;
    } cases[] = {
        {"Enter, on the default", PressKey(VK_RETURN), true},
        {"Esc", PressKey(VK_ESCAPE), false},
        {"&Yes", ClickButton(L"&Yes"), true},
        {"&No", ClickButton(L"&No"), false},
        {"the close box", CloseBox(), false},
        {"the access key of No", PressKey('N'), false},
    };
    Owner owner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // yes starts as the opposite of the expected answer, so the check below passes only if
        // ConfirmBox really assigned its result.
        bool yes = !c.yes;
        const SeenBox seen = WithBox([&] { yes = win32::ConfirmBox(owner.handle, "Будете переносить объект?  7"); },
                                     c.answer, owner.handle);
        ASSERT_TRUE(seen.opened);
        EXPECT_EQ(yes, c.yes);
        EXPECT_EQ(seen.title, L"Confirm");
        EXPECT_EQ(seen.text, L"Будете переносить объект?  7");
        EXPECT_EQ(seen.icon, LoadIconW(nullptr, IDI_QUESTION));
        EXPECT_EQ(seen.buttons, (std::vector<std::wstring>{L"&Yes", L"&No"}));
        EXPECT_EQ(seen.defaultButton, L"&Yes");
        EXPECT_FALSE(seen.ownerEnabled);
        ExpectCentred(seen);
    }
}

TEST(ErrorBox, ShowsTheMessageWithItsFullStopUnderTheStopIcon) {
    const struct {
        const char* message;
        const wchar_t* shown;
    } cases[] = {
        {"'abc' is not a valid floating point value", L"'abc' is not a valid floating point value."},
        {"Unable to insert a line", L"Unable to insert a line."},
        {"ГИС не запущена", L"ГИС не запущена."},
        {"Failed (code 5)", L"Failed (code 5)"},
    };
    for (const auto& c : cases) {
        // No owner is given, so only the text, title, icon and buttons are checked; Esc closes it.
        const SeenBox seen = WithBox([&] { win32::ShowErrorBox(nullptr, c.message); }, PressKey(VK_ESCAPE));
        ASSERT_TRUE(seen.opened) << c.message;
        // Three messages gain a full stop, while "Failed (code 5)" is expected unchanged.
        EXPECT_EQ(seen.text, c.shown);
        EXPECT_EQ(seen.title, win32::ApplicationTitle());
        EXPECT_EQ(seen.icon, LoadIconW(nullptr, IDI_HAND));
        EXPECT_EQ(seen.buttons, std::vector<std::wstring>{L"OK"});
    }
}
