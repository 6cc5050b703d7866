// The QGIS host's methods of the control object, for scripts and tests, as
// gishost has them: the selection, a map's check box, the canvas's extent,
// the converted layers and their marking; the calls to fail and the exit
// only where tests ask for them (TestControlsAsked).
#pragma once

#include <vector>

#include "host/server/Server.h"
#include "hostmodel/model/Model.h"

class QgsMapCanvas;
class QgsProject;

namespace qgishost {

class QgisModel;

// MSK74_TEST_CONTROLS=1 in QGIS's environment: the controls that fail
// calls or end QGIS, and the core's call log, are served. A user's QGIS
// has none of them: any program on the session bus could call them, and
// ExitAtCall would end QGIS with the user's unsaved work.
bool TestControlsAsked();

// faults: the calls to fail and the exit, served when not null.
std::vector<tavrel::server::ControlMethod> Controls(QgsProject& project, QgsMapCanvas* canvas,
                                                    tavrel::FaultPlan* faults, QgisModel& model);

}  // namespace qgishost
