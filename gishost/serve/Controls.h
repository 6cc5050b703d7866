// gishost's methods of the control object, for scripts and tests: the
// selection, a map's visibility and the view, and the calls to fail.
#pragma once

#include <vector>

#include "host/server/Server.h"
#include "hostmodel/model/Model.h"

namespace gishost {

std::vector<tavrel::server::ControlMethod> Controls(hostmodel::Host& host, tavrel::FaultPlan& faults);

}  // namespace gishost
