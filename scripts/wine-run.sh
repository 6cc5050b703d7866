#!/usr/bin/env bash
# Runs a Windows program under Wine, headless unless DISPLAY is set, in a
# private prefix (MSK74_WINEPREFIX, else build/win/wineprefix under the
# tree) made on first use. Used by CTest as the cross build's emulator.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${MSK74_WINEPREFIX:-$root/build/win/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"  # no Mono or Gecko prompts
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
exec wine "$@"
