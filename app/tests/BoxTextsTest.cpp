/*
 * Table-driven checks of the two text helpers behind the tool's boxes: the window title taken from
 * an executable path, and the error text that may gain a trailing full stop. Each case carries its
 * reason, which is printed when it fails.
 */
#include "app/BoxTexts.h"

#include <gtest/gtest.h>

TEST(TitleFromExecutable, CutsAtFirstDotAndCapitalisesOnlyTheFirstLetter) {
    // The helper drops the directory, cuts the file name at its first dot and lower-cases every
    // letter but the first, so '/opt/MSK74.EXE' gives 'Msk74'. The backslash cases exist only on
    // Windows.
    const struct {
        const char* path;
        const char* title;
        const char* why;
    } cases[] = {
        {"msk74", "Msk74", "a bare name"},
        {"/usr/local/bin/msk74", "Msk74", "the directory goes"},
        {"/opt/MSK74.EXE", "Msk74", "later letters lower case"},
        {"my.tool.v2", "My", "cut at the first dot"},
        {"/home/user/.hidden", "", "a leading dot leaves nothing"},
        {"", "", "empty"},
        {"ПЕРЕНОС.exe", "Перенос", "Cyrillic letters change case too"},
        {"ёЖ", "Ёж", "Cyrillic outside А..я"},
        {"/dir.with.dots/aBC", "Abc", "dots of the directory do not count"},
        {"ÉCOLE", "École", "Latin-1"},
        {"7ZIP", "7zip", "a first digit stays"},
#ifdef _WIN32
        {"C:\\Program Files\\msk74\\MSK74.EXE", "Msk74", "Windows paths split at backslashes"},
        {"C:/tools\\sub/Msk74.exe", "Msk74", "and at slashes"},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(TitleFromExecutable(c.path), c.title) << c.why;
}

// The rule compares the last character's code with '.', which is 0x2E. '/' is 0x2F and gets a dot,
// but '-' is 0x2D and does not. '?' is above it too, so 'Why?' becomes 'Why?.'.
TEST(ErrorBoxText, AppendsFullStopWhenLastCharacterCodesAboveIt) {
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Floating point overflow", "Floating point overflow."},
        {"OLE error 80004005", "OLE error 80004005."},
        {"Why?", "Why?."},
        {"Done.", "Done."},
        {"Failed (code 5)", "Failed (code 5)"},
        {"Stop!", "Stop!"},
        {"Trailing space ", "Trailing space "},
        {"", ""},
        {"Неизвестный номер зоны '4'", "Неизвестный номер зоны '4'"},
        {"ГИС не запущена", "ГИС не запущена."},
        {"path/", "path/."},
        {"a-", "a-"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.shown) << c.message;
}
