// The texts of the modal boxes that both windows share: the application
// title that heads the message and error boxes, the error box's message, the
// help box's text and the confirmation box's title.
// Plain C++; texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

// File name without directory, cut at its first ".", first letter upper
// case and every later letter lower case: "/opt/bin/MSK74.EXE" -> "Msk74".
// Windows paths also split at "\".
std::string TitleFromExecutable(std::string_view path);

// A full stop is appended when the message does not already end in one or
// in a character that codes below it (")", "!", a space).
std::string ErrorBoxText(std::string_view message);

// The help box, shown from the window's menu.
inline constexpr std::string_view HelpText =
    "Предназначена для переноса объектов из СК-42 с учетом Х-6000000 и заданного "
    "осевого меридиана в МСК-74 с учетом номера зоны. Можно перенести один выделенный, "
    "все и в видимых или невидимых картах";

inline constexpr std::string_view ConfirmTitle = "Confirm";
