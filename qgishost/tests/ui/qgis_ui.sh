#!/usr/bin/env bash
# QGIS itself on a virtual screen with the tests' project and the plugin, as
# a user meets it: the Processing provider and its algorithm (the output bit
# for bit msk74-convert's, in place with undo), and Plugins → MSK-74 → "Open
# msk74" starting the tool — or, when another host holds the bus name,
# saying so in QGIS's message bar. The checks run inside QGIS (check.py).
# Usage: qgis_ui.sh CASE PLUGIN_DIR MAKE_PROJECT MSK74_CONVERT GISHOST
#   CASE: served | not-served | russian (QGIS in a Russian locale), or shots (MSK74_UI_SHOTS=DIR: the README's
#   pictures, shots.py)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../../..
case=$1 plugin=$2 make_project=$3 convert=$4 gishost=$5
script=$here/check.py
language=C.UTF-8
[[ $case == russian ]] && language=ru_RU.UTF-8
[[ $case == shots ]] && script=$here/shots.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make_project" --meridian-60 "$work" >/dev/null
printf '#!/bin/sh\ntouch "%s/tool-started"\n' "$work" >"$work/tool"
chmod +x "$work/tool"

cat >"$work/session.sh" <<SESSION
set -euo pipefail
if [[ $case == not-served ]]; then
  "$gishost" --db "$work/other.sqlite" --headless &
  for _ in \$(seq 100); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetNameOwner org.tavrel.Running.C04088492_0485_11D4_9719_000021C6D845 >/dev/null 2>&1 && break
    sleep 0.1
  done
fi
LANG=$language LC_ALL=$language PYTHONDONTWRITEBYTECODE=1 MSK74_UI_CASE=$case MSK74_UI_DIR="$here" MSK74_UI_WORK="$work" MSK74_UI_RESULTS="$work/results" MSK74_TOOL="$work/tool" \
  MSK74_CONVERT="$convert" MSK74_UI_SHOTS="${MSK74_UI_SHOTS:-}" timeout 240 bash "$root/scripts/with-xvfb.sh" \
  bash "$root/qgishost/plugin/start-qgis.sh" "$work/profiles" "$plugin" "$work/project.qgs" --code "$script"
SESSION
env -u MSK74_TEST_CONTROLS dbus-run-session -- bash "$work/session.sh" >"$work/qgis.log" 2>&1 || true

if [[ ! -s $work/results ]]; then
  echo "QGIS gave no results; it said:" >&2
  tail -30 "$work/qgis.log" >&2
  exit 1
fi
cat "$work/results"
! grep -q '^FAIL' "$work/results"
