#include "app/BusCommands.h"

#include <QCoreApplication>

#include "app/HostCommands.h"
#include "host/dbus/DbusHost.h"

// A call the host keeps waiting services the queue, as a run does between
// vertices: the window stays painted and a close is noted for the run's end.
WindowCommands BusCommands() {
    tavrel::SetHostWaitHook([] { QCoreApplication::processEvents(); });
    return HostCommands(EarlierLink::Released);
}
