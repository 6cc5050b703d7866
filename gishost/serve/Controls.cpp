/*
 * Builds the control methods gishost adds to the server. Three of them set the host's selection,
 * an entry's visibility and the view, each reading its arguments by position; the methods
 * FaultControls makes for the shared fault plan follow them. Both host and plan are captured by
 * reference, so they must outlive the server that holds the list.
 */
#include "gishost/serve/Controls.h"

#include <string>
#include <utility>

#include "host/server/FaultControls.h"

namespace gishost {

using namespace hostmodel;

using tavrel::server::Arg;
using tavrel::server::ControlMethod;
using tavrel::server::Done;
using tavrel::server::Values;

std::vector<ControlMethod> Controls(Host& host, FaultPlan& faults) {
    std::vector<ControlMethod> controls{
        {"SetSelection",
         Done([&host](const Values& a) { host.SetSelection(Arg<std::vector<std::string>>(a, 0)); })},
        {"SetEntryVisible",
         Done([&host](const Values& a) { host.SetEntryVisible(Arg<std::int32_t>(a, 0), Arg<bool>(a, 1)); })},
        {"SetView", Done([&host](const Values& a) {
             // The aggregate's order fixes which argument is which. Arguments 0 to 3 are left,
             // top, right and bottom; 4 to 6 are originX, originY and scale.
             host.SetView(View{Arg<std::int32_t>(a, 0), Arg<std::int32_t>(a, 1), Arg<std::int32_t>(a, 2),
                               Arg<std::int32_t>(a, 3), Arg<double>(a, 4), Arg<double>(a, 5), Arg<double>(a, 6)});
         })},
    };
    // The fault methods are moved out of their temporary list and follow the three host methods.
    for (ControlMethod& method : tavrel::server::FaultControls(faults)) controls.push_back(std::move(method));
    return controls;
}

}  // namespace gishost
