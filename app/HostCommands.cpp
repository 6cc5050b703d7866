#include "HostCommands.h"

#include <QCoreApplication>

#include "Commands.h"
#include "DbusHost.h"
#include "HostReferences.h"

// A call the host keeps waiting services the queue, as a run does between
// vertices: the window stays painted and a close is noted for the run's end.
// Each command attaches afresh: what an earlier one held goes first, and
// with it the earlier link (a host allows a client only a few).
WindowCommands HostCommands() {
    tavrel::SetHostWaitHook([] { QCoreApplication::processEvents(); });
    return transfer::BindCommands([] {
        transfer::ReleaseHostReferences();
        return tavrel::AttachToHost();
    });
}
