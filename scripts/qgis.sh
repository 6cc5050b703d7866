#!/usr/bin/env bash
# Sets up what is missing, builds the tool and the QGIS host's plugin, then
# starts QGIS with the plugin enabled in a profile of its own
# (build/qgis-profiles: a user's own QGIS settings and plugins are left
# alone) on the given project or files, and the tool beside it once QGIS
# serves. Closing the tool's window stops QGIS too. On a virtual screen when
# there is no display, on a session bus of its own when there is none.
# Usage: bash scripts/qgis.sh [PROJECT.qgs | FILES...]
# MSK74_QGIS_READY=FILE: the plugin writes FILE once it serves.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MSK74_BUILD_DIR:-$root/build}

# Set up and build once, not again when re-started inside a session bus.
if [[ -z ${MSK74_BUILT:-} ]]; then
  bash "$root/scripts/setup.sh" build run qgis
  [[ -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target msk74host msk74
fi
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  MSK74_BUILT=1 exec dbus-run-session -- "$0" "$@"
fi

pids=()
work=$(mktemp -d)
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  source "$root/scripts/with-xvfb.sh"
  start_xvfb 1800x1000x24
  pids+=("$xvfb_pid")
  echo "No display: running on a virtual screen (Xvfb $DISPLAY)."
fi

ready=${MSK74_QGIS_READY:-$work/ready}
# MSK74_TOOL: the build's tool for Plugins → MSK-74 → "Open msk74".
MSK74_QGIS_READY=$ready MSK74_TOOL="$build/app/msk74" bash "$root/qgishost/plugin/start-qgis.sh" "$build/qgis-profiles" "$build/qgishost/plugin" "$@" &
pids+=($!)
for _ in $(seq 1200); do
  [[ -e $ready ]] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "QGIS ended before its plugin served" >&2; exit 1; }
  sleep 0.1
done
[[ -e $ready ]] || { echo "QGIS's plugin did not serve within 2 minutes" >&2; exit 1; }
"$build/app/msk74"
