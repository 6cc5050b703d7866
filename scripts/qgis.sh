#!/usr/bin/env bash
# Builds the QGIS host's plugin and starts QGIS with it enabled, in a
# profile of its own (build/qgis-profiles), with the given project or files;
# on a virtual screen when there is no display. QGIS's own profile and
# plugins are left alone.
# Usage: bash scripts/qgis.sh [PROJECT.qgs | FILES...]
# MSK74_QGIS_READY=FILE: the plugin writes FILE once it is loaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MSK74_BUILD_DIR:-$root/build}

bash "$root/scripts/setup.sh" build test qgis
[[ -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target msk74host

profiles=$build/qgis-profiles
bash "$root/qgishost/plugin/write-profile.sh" "$profiles" "$build/qgishost/plugin"

qgis=(qgis --profiles-path "$profiles" --noversioncheck --nologo "$@")
if [[ -n ${DISPLAY:-} ]]; then
  exec "${qgis[@]}"
fi
exec bash "$root/scripts/with-xvfb.sh" "${qgis[@]}"
