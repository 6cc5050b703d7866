// The four command bodies of the window, each attaching to the host that
// runs on the session bus. Sets the host link's wait hook for the window.
#pragma once

#include "Unit1.h"

WindowCommands HostCommands();
