#!/usr/bin/env bash
# QGIS loads the plugin from a profile of its own without clicks: started
# on a virtual screen and a session bus of its own, the plugin serves the
# project there and writes its ready file within the time
# limit; QGIS is then stopped.
# Usage: plugin_loads.sh PLUGIN_DIR [SECONDS]   (PLUGIN_DIR "": the installed plugin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$(date +%s%N)
MSK74_QGIS_READY=$work/ready setsid dbus-run-session -- bash "$here/../../scripts/with-xvfb.sh" \
  bash "$here/../plugin/start-qgis.sh" "$work/profiles" "$1" >"$work/qgis.log" 2>&1 &
group=$!
for _ in $(seq $((${2:-90} * 10))); do
  [[ -e $work/ready ]] && break
  kill -0 $group 2>/dev/null || break
  sleep 0.1
done
kill -- -$group 2>/dev/null || true
wait $group 2>/dev/null || true
if [[ -e $work/ready ]]; then
  echo "plugin loaded $(( ($(date +%s%N) - start) / 1000000 )) ms after QGIS's start"
  exit 0
fi
echo "the plugin did not load; QGIS said:" >&2
tail -20 "$work/qgis.log" >&2
exit 1
