#include "BusCommands.h"

#include <QCoreApplication>

#include "DbusHost.h"
#include "HostCommands.h"

// A call the host keeps waiting services the queue, as a run does between
// vertices: the window stays painted and a close is noted for the run's end.
WindowCommands BusCommands() {
    tavrel::SetHostWaitHook([] { QCoreApplication::processEvents(); });
    return HostCommands(EarlierLink::Released);
}
