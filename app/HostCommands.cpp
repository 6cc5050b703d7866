#include "HostCommands.h"

#include "Commands.h"

WindowCommands HostCommands() {
    return transfer::BindCommands([] { return tavrel::AttachToHost(); });
}
