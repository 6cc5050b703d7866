/*
 * Opens each of the three box kinds through WithBox. While the call's own modal loop runs, WithBox
 * polls for the box, records its title, text, icon, buttons in screen order and offset from the
 * screen centre, then answers it by key or click. The tests fix how each box looks and, for the
 * confirmation, which answers count as yes.
 */
#include "app/Boxes.h"
#include "testing/BoxProbe.h"

#include <gtest/gtest.h>

TEST(TitleFromExecutable, CutsAtFirstDotAndCapitalisesOnlyTheFirstLetter) {
    const struct {
        const char* path;
        const char* title;
    } cases[] = {
        {"msk74", "Msk74"},         {"/usr/local/bin/msk74", "Msk74"}, {"/opt/MSK74.EXE", "Msk74"},
        {"my.tool.v2", "My"},       {"/home/user/.hidden", ""},        {"", ""},
        {"ПЕРЕНОС.exe", "Перенос"}, {"/dir.with.dots/aBC", "Abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TitleFromExecutable(QString::fromUtf8(c.path)), QString::fromUtf8(c.title)) << c.path;
}

TEST(MessageBox, HasNoIconAndOneOkThatEnterEscAndClickClose) {
    // Return, Escape and a click on OK must each close the box, so the same expectations run three
    // times.
    for (const BoxAnswer& answer : {PressKey(Qt::Key_Return), PressKey(Qt::Key_Escape), ClickButton("OK")}) {
        const SeenBox seen = WithBox([] { ShowMessageBox("Объект перенесен"); }, answer);
        ASSERT_TRUE(seen.opened);
        EXPECT_EQ(seen.title, ApplicationTitle());
        EXPECT_EQ(seen.text, "Объект перенесен");
        EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
        EXPECT_EQ(seen.buttons, QStringList{"OK"});
        EXPECT_EQ(seen.defaultButton, "OK");
        EXPECT_EQ(seen.escapeButton, "OK");
        // The box counts as centred when its frame centre is at most 2 pixels from the screen's,
        // summed over both axes.
        EXPECT_LE(seen.centreOffset.manhattanLength(), 2);
    }
}

TEST(ConfirmBox, AnswersYesOnlyWhenYesIsPressed) {
    // Only Enter, which presses the default Yes, and a click on Yes answer yes. Esc, a click on No
    // and closing the window all give no.
    const struct {
        const char* how;
        BoxAnswer answer;
        bool yes;
    } cases[] = {
        {"Enter", PressKey(Qt::Key_Return), true},
        {"Esc", PressKey(Qt::Key_Escape), false},
        {"click Yes", ClickButton("&Yes"), true},
        {"click No", ClickButton("&No"), false},
        {"close", [](QMessageBox& box) { box.close(); }, false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite of the expected answer makes the check fail if ConfirmBox
        // never assigns it.
        bool answer = !c.yes;
        const SeenBox seen = WithBox([&] { answer = ConfirmBox("Будете переносить объект?  12"); }, c.answer);
        ASSERT_TRUE(seen.opened) << c.how;
        EXPECT_EQ(answer, c.yes) << c.how;
        EXPECT_EQ(seen.title, "Confirm");
        EXPECT_EQ(seen.text, "Будете переносить объект?  12");
        EXPECT_EQ(seen.icon, QMessageBox::Question);
        EXPECT_EQ(seen.buttons, (QStringList{"&Yes", "&No"}));
        EXPECT_EQ(seen.defaultButton, "&Yes");
        EXPECT_EQ(seen.escapeButton, "&No");
        EXPECT_LE(seen.centreOffset.manhattanLength(), 2);
    }
}

TEST(ErrorBox, ShowsStopIconOkAndTheMessageWithItsFullStop) {
    const SeenBox seen =
        WithBox([] { ShowErrorBox("'abc' is not a valid floating point value"); }, PressKey(Qt::Key_Return));
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.title, ApplicationTitle());
    // The message ends in 'e', which codes above '.', so a full stop is appended by the same rule
    // as ErrorBoxText.
    EXPECT_EQ(seen.text, "'abc' is not a valid floating point value.");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QStringList{"OK"});
    EXPECT_EQ(seen.defaultButton, "OK");
}

// A box the user can answer must be one the user can read: by the time it
// takes input its window is on screen and holds the box's picture.
TEST(Boxes, AreOnScreenAndDrawnWhenTheyOpen) {
    const struct {
        const char* name;
        std::function<void()> open;
    } cases[] = {
        {"message", [] { ShowMessageBox("ГИС не запущена"); }},
        {"confirm", [] { ConfirmBox("Будете переносить объект?  12"); }},
        {"error", [] { ShowErrorBox("Disk full."); }},
    };
    for (const auto& c : cases) {
        const SeenBox seen = WithBox(c.open, PressKey(Qt::Key_Escape));
        ASSERT_TRUE(seen.opened) << c.name;
        EXPECT_TRUE(seen.exposed) << c.name;
        EXPECT_TRUE(seen.shownAsDrawn) << c.name;
    }
}
