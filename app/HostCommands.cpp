#include "app/HostCommands.h"

#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

WindowCommands HostCommands(EarlierLink earlier) {
    return transfer::BindCommands([earlier] {
        if (earlier == EarlierLink::Released) transfer::ReleaseHostReferences();
        return tavrel::AttachToHost();
    });
}
