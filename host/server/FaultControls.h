// The control methods that make chosen calls fail or end the host, over a
// FaultPlan: the same on every host that serves on the bus (Linux).
#pragma once

#include <string>
#include <vector>

#include "host/FaultPlan.h"
#include "host/server/Server.h"

namespace tavrel::server {

inline std::vector<ControlMethod> FaultControls(FaultPlan& faults) {
    using S = std::string;
    return {
        {"FailCall", Done([&faults](const Values& a) {
             faults.FailAt(Arg<S>(a, 0), Arg<std::uint64_t>(a, 1), Arg<std::uint32_t>(a, 2), Arg<S>(a, 3));
         })},
        {"ExitAtCall", Done([&faults](const Values& a) { faults.ExitAt(Arg<S>(a, 0), Arg<std::uint64_t>(a, 1)); })},
        {"ClearFaults", Done([&faults](const Values&) { faults.Clear(); })},
    };
}

}  // namespace tavrel::server
