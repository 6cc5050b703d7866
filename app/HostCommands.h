// The four command bodies of a window, each attaching afresh to the running
// host through the build's host link (tavrel::AttachToHost).
#pragma once

#include "transfer/CommandWindow.h"

// What a command does with what the command before it held.
enum class EarlierLink {
    Kept,      // until this command's attach replaces it
    Released,  // let go first, and with it the earlier link: the bus host allows a client only a few
};

WindowCommands HostCommands(EarlierLink earlier);
