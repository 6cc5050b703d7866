#!/usr/bin/env bash
# Runs a command with DISPLAY on a virtual X screen of its own (Xvfb on the
# first free display from :80), stopped again when the command ends.
set -euo pipefail
display=80
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.05; done
DISPLAY=":$display" "$@"
