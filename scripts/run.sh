#!/usr/bin/env bash
# Sets up what is missing, builds everything, then starts the stand-in host
# with its sample database and the tool beside it. Closing the tool's window
# stops the host too.
set -euo pipefail
cd "$(dirname "$0")/.."
# Set up and build once, not again when re-started inside a session bus.
if [[ -z ${MSK74_BUILT:-} ]]; then
  bash scripts/setup.sh build run
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build
fi

host=build/gishost/gishost
tool=build/app/msk74
db=${MSK74_SAMPLE_DB:-build/sample.db}

# A private session bus when there is none (a fresh machine, a console login).
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  MSK74_BUILT=1 exec dbus-run-session -- "$0" "$@"
fi
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
# A virtual screen when there is no display.
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  source scripts/with-xvfb.sh
  start_xvfb 1600x900x24
  pids+=("$xvfb_pid")
  echo "No display: running on a virtual screen (Xvfb $DISPLAY)."
fi

# The tool opens where it was designed, at (279, 114); the host goes beside it.
"$host" --db "$db" --geometry 780x640+790+114 &
pids+=($!)
"$tool"
