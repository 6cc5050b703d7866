// The four command bodies of the window, each attaching to the running host.
#pragma once

#include "win32/Unit1.h"

namespace win32 {

WindowCommands HostCommands();

}  // namespace win32
