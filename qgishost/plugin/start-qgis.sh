#!/usr/bin/env bash
# Starts QGIS with the plugin enabled in a profile of its own (written by
# write-profile.sh), on the display it is given: the one way scripts/qgis.sh,
# the tests and the benches start it. QGIS's platform is chosen here, not
# taken from QT_QPA_PLATFORM: that is often "offscreen" in CI and for Qt
# developers, and QGIS's main window aborts at start without a real screen.
# Usage: start-qgis.sh PROFILES_DIR PLUGIN_DIR [QGIS ARGUMENTS...]   (PLUGIN_DIR "": the installed plugin)
set -euo pipefail
(($# >= 2)) || { echo "usage: start-qgis.sh PROFILES_DIR PLUGIN_DIR [QGIS ARGUMENTS...]" >&2; exit 2; }
profiles=$1
plugin=$2
shift 2
if [[ -n ${DISPLAY:-} ]]; then
  platform=xcb
elif [[ -n ${WAYLAND_DISPLAY:-} ]]; then
  platform=wayland
else
  echo "start-qgis.sh: no display (run it under scripts/with-xvfb.sh)" >&2
  exit 2
fi
command -v qgis >/dev/null || { echo "start-qgis.sh: qgis is missing (bash scripts/setup.sh qgis)" >&2; exit 2; }
bash "$(dirname "$0")/write-profile.sh" "$profiles" "$plugin"
exec env QT_QPA_PLATFORM="$platform" qgis --profiles-path "$profiles" --noversioncheck --nologo "$@"
