#!/usr/bin/env bash
# Writes a QGIS profile folder in which the plugin is enabled without clicks
# (its folder searched, the plugin on) and QGIS asks nothing at its start.
# Usage: write-profile.sh PROFILES_DIR PLUGIN_DIR   (then qgis --profiles-path PROFILES_DIR)
#   PLUGIN_DIR "": no folder of ours, the plugin found where QGIS itself looks (as installed).
set -euo pipefail
ini=$1/profiles/default/QGIS/QGIS3.ini
mkdir -p "$(dirname "$ini")"
search=
[[ -z $2 ]] || search=$'[plugins]\nsearchPathsForPlugins='"$2"$'\n'
cat >"$ini" <<INI
[Plugins]
libmsk74host=true

${search}
[qgis]
checkVersion=false
showTips=false

[app]
projections\promptWhenMultipleTransformsExist=false
INI
