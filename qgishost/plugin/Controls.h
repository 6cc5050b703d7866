// The QGIS host's methods of the control object, for scripts and tests, as
// gishost has them: the selection, a map's check box, the canvas's extent,
// the calls to fail, the converted layers and their marking.
#pragma once

#include <vector>

#include "host/server/Server.h"
#include "hostmodel/model/Model.h"

class QgsMapCanvas;
class QgsProject;

namespace qgishost {

class QgisModel;

std::vector<tavrel::server::ControlMethod> Controls(QgsProject& project, QgsMapCanvas* canvas,
                                                    gishost::FaultPlan& faults, QgisModel& model);

}  // namespace qgishost
