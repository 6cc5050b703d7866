#!/usr/bin/env bash
# Opens msk74.exe under Wine on a virtual X display, as a Russian user's
# system shows it, and
#  - saves the picture of its window (docs/window-windows.png by default),
#    taken inside a Wine desktop so that Wine draws the frame;
#  - closes it with Alt+F4 and checks that it ends with exit code 0.
# With --transfer-all it first starts the stand-in automation server on the
# sample data, clicks "Перенос всех" and takes the picture when the end
# message shows.
# Needs xvfb, xdotool, imagemagick and fonts-wine; scripts/wine-run.sh --ru
# gives the prefix the window's font and a Russian locale.
# Usage: app/win32/window-shot.sh BUILD_DIR [PICTURE.png] [--transfer-all]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?usage: window-shot.sh BUILD_DIR [PICTURE.png]}" && pwd)"
picture="${2:-$root/docs/window-windows.png}"
exe="$build/app/win32/msk74.exe"
[[ -f "$exe" ]] || { echo "no $exe: build msk74 first" >&2; exit 1; }
[[ -f /usr/share/wine/fonts/sserifer.fon ]] || { echo "fonts-wine is missing" >&2; exit 1; }

export MSK74_WINEPREFIX="${MSK74_WINEPREFIX:-$build/app/win32/wineprefix-shot}"
wine_run=("$root/scripts/wine-run.sh" --ru)
caption='Версия 20.04.10'

source "$root/scripts/with-xvfb.sh"
start_xvfb 1024x768x24
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT

# The prefix, made before any window is waited for.
"${wine_run[@]}" cmd /c exit 0 >/dev/null 2>&1

find_window() {  # NAME: waits up to 30 s for a window of that name
  for _ in $(seq 150); do
    local id
    id="$(xdotool search --name "$1" 2>/dev/null | head -1 || true)"
    [[ -n "$id" ]] && { echo "$id"; return 0; }
    sleep 0.2
  done
  echo "no window '$1' appeared" >&2
  return 1
}

close() {  # WINDOW: Alt+F4 to it
  xdotool windowfocus --sync "$1"
  xdotool key alt+F4
}

# The server on the sample data, fed by a pipe that stays open until the end.
serve_sample() {
  local server="$build/comhost/gishost-com.exe"
  [[ -f "$server" ]] || { echo "no $server: build gishost-com first" >&2; exit 1; }
  mkfifo "$picture.control"
  "${wine_run[@]}" "$server" --sample <"$picture.control" >"$picture.server.log" 2>&1 &
  exec 3>"$picture.control"
  rm "$picture.control"
  for _ in $(seq 150); do grep -q '^ready' "$picture.server.log" && return 0; sleep 0.2; done
  echo "the server did not start: $(cat "$picture.server.log")" >&2
  exit 1
}

# The picture: the window at its designed place inside a 1024x768 desktop.
"${wine_run[@]}" explorer /desktop=msk74,1024x768 "$exe" >/dev/null 2>&1 &
shown=$!
window="$(find_window "$caption")"
desktop="$(find_window 'msk74 - Wine desktop')"
sleep 2  # drawn
if [[ ${3:-} == --transfer-all ]]; then
  serve_sample
  xdotool mousemove --window "$desktop" 461 170 click 1  # "Перенос всех"
  find_window '^Msk74$' >/dev/null                       # the end message
  sleep 1
  import -window "$desktop" -crop 498x345+279+114 +repage "$picture.part.png"
  xdotool key Return
  echo quit >&3
  rm -f "$picture.server.log"
else
  import -window "$desktop" -crop 498x345+279+114 +repage "$picture.part.png"
fi
mv "$picture.part.png" "$picture"
close "$window"
wait "$shown" || true

# The exit code, from the program itself on the bare display.
"${wine_run[@]}" "$exe" >/dev/null 2>&1 &
run=$!
close "$(find_window "$caption")"
code=0
wait "$run" || code=$?
echo "picture: $picture; msk74.exe ended with code $code"
exit "$code"
