#!/usr/bin/env bash
# Runs a command with DISPLAY on a virtual X screen of its own, stopped again
# when the command ends. The server picks a free display itself (-displayfd):
# looking for a free number first would race with any other X server
# starting meanwhile.
# Usage: with-xvfb.sh COMMAND...
# Sourced, it only defines start_xvfb, for scripts that keep the screen
# beside other processes of theirs.

# Starts Xvfb, waits until it takes connections, exports DISPLAY and sets
# xvfb_pid (the caller stops it). SCREEN: WIDTHxHEIGHTxDEPTH.
start_xvfb() {
  local screen=${1:-1280x1024x24} dir display=
  command -v Xvfb >/dev/null || { echo "with-xvfb.sh: Xvfb is missing (package xvfb)" >&2; return 1; }
  dir=$(mktemp -d)
  mkfifo "$dir/display"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
  xvfb_pid=$!
  # The number comes once the server listens; an end of file if it ends first.
  read -r -t 30 display <"$dir/display" || true
  if [[ -z $display ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    echo "with-xvfb.sh: Xvfb did not start; it said:" >&2
    tail -5 "$dir/log" >&2
    rm -rf "$dir"
    return 1
  fi
  rm -rf "$dir"
  export DISPLAY=":$display"
}

[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

set -euo pipefail
(($#)) || { echo "usage: with-xvfb.sh COMMAND..." >&2; exit 2; }
start_xvfb
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
"$@"
