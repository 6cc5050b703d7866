#include "HostCommands.h"

#include <QCoreApplication>

#include "Commands.h"
#include "DbusHost.h"

// A call the host keeps waiting services the queue, as a run does between
// vertices: the window stays painted and a close is noted for the run's end.
WindowCommands HostCommands() {
    tavrel::SetHostWaitHook([] { QCoreApplication::processEvents(); });
    return transfer::BindCommands([] { return tavrel::AttachToHost(); });
}
