#include "win32/HostCommands.h"

#include "Commands.h"

namespace win32 {

WindowCommands HostCommands() {
    const transfer::AttachFunction attach = [] { return tavrel::AttachToHost(); };
    return {
        [attach](CommandWindow& window) { transfer::Button1Click(window, attach); },
        [attach](CommandWindow& window) { transfer::Button4Click(window, attach); },
        [attach](CommandWindow& window) { transfer::SpeedButton1Click(window, attach); },
        [attach](CommandWindow& window) { transfer::Button2Click(window, attach); },
    };
}

}  // namespace win32
