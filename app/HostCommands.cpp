#include "HostCommands.h"

#include "Commands.h"
#include "HostReferences.h"

WindowCommands HostCommands(EarlierLink earlier) {
    return transfer::BindCommands([earlier] {
        if (earlier == EarlierLink::Released) transfer::ReleaseHostReferences();
        return tavrel::AttachToHost();
    });
}
