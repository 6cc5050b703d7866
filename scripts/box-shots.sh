#!/usr/bin/env bash
# Pictures of the tool's boxes as a user meets them, on a virtual screen of
# their own, taken 3 s after each box opens:
#   OUTDIR/no-host.png    "Перенос всех" clicked while no host runs
#   OUTDIR/host-fails.png "Перенос всех" with the host failing its 250th GetVertex
# Usage: bash scripts/box-shots.sh OUTDIR [BUILD_DIR]   (BUILD_DIR: build)
# Needs Xvfb, xdotool, ImageMagick's import and dbus-run-session.
set -euo pipefail
self=$(realpath "$0")
out=$(realpath -m "${1:?usage: box-shots.sh OUTDIR [BUILD_DIR]}")
cd "$(dirname "$self")/.."
build=${2:-build}
tool=$build/app/msk74
host=$build/gishost/gishost
names=$build/host/peer/bus-names

for cmd in Xvfb xdotool import dbus-run-session dbus-send; do
  command -v "$cmd" >/dev/null || { echo "box-shots.sh: $cmd is missing" >&2; exit 2; }
done
[[ -x $tool && -x $host && -x $names ]] || { echo "box-shots.sh: build $tool, $host and $names first" >&2; exit 2; }
# The host's bus name and interface prefix, as the code has them.
read -r service prefix <<<"$("$names")"

# A bus of its own, so that no host of another session answers.
if [[ -z ${BOX_SHOTS_BUS:-} ]]; then
  BOX_SHOTS_BUS=1 exec dbus-run-session -- bash "$self" "$out" "$build"
fi

mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/with-xvfb.sh
start_xvfb 1600x900x24
pids+=("$xvfb_pid")
# The windows are pictured there, whatever platform the caller's Qt is set to.
export QT_QPA_PLATFORM=xcb

# Starts the tool, clicks "Перенос всех", waits for the box and takes the
# screen 3 s later; Enter then closes the box and the tool is stopped.
shoot() {
  local picture=$1
  "$tool" >"$work/tool.log" 2>&1 &
  local tool_pid=$!
  pids+=("$tool_pid")
  local window
  window=$(timeout 20 xdotool search --sync --onlyvisible --name 'Версия' | head -1)
  xdotool mousemove --window "$window" 177 34 click 1
  timeout 120 xdotool search --sync --onlyvisible --name '^Msk74$' >/dev/null
  sleep 3
  import -window root "$picture"
  xdotool key Return
  sleep 0.5
  kill "$tool_pid" 2>/dev/null || true
  wait "$tool_pid" 2>/dev/null || true
  echo "box-shots.sh: wrote $picture"
}

shoot "$out/no-host.png"

"$host" --db "$work/sample.db" --geometry 780x640+790+114 >"$work/host.log" 2>&1 &
pids+=($!)
until dbus-send --session --print-reply --dest=$service /control "${prefix}Control.ClearFaults" >/dev/null 2>&1; do
  sleep 0.2
done
dbus-send --session --print-reply --dest=$service /control "${prefix}Control.FailCall" \
  string:GetVertex uint64:250 uint32:0x80004005 string:"Disk full." >/dev/null
shoot "$out/host-fails.png"
