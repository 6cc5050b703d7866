// The window's commands over the bus: each attaches to the host that runs
// on the session bus. Sets the host link's wait hook for the window.
#pragma once

#include "transfer/CommandWindow.h"

WindowCommands BusCommands();
