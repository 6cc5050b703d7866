#include "win32/HostCommands.h"

#include "Commands.h"

namespace win32 {

WindowCommands HostCommands() {
    return transfer::BindCommands([] { return tavrel::AttachToHost(); });
}

}  // namespace win32
