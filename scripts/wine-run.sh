#!/usr/bin/env bash
# Runs a Windows program under Wine, headless unless DISPLAY is set, in a
# private prefix (MSK74_WINEPREFIX, else build/win/wineprefix under the
# tree) made on first use. Used by CTest as the cross build's emulator.
# With --ru first, the program is seen as a Russian user sees it: a Russian
# locale (made beside the prefix when the system has none) and the window's
# font (MS Sans Serif's Cyrillic face, the frame's glyphs), in a prefix of
# its own (build/win/wineprefix-ru unless MSK74_WINEPREFIX says).
# Usage: scripts/wine-run.sh [--ru] PROGRAM [ARGS...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
russian=false
if [[ ${1:-} == --ru ]]; then
  russian=true
  shift
fi
default_prefix="$root/build/win/wineprefix"
$russian && default_prefix+=-ru
export WINEPREFIX="${MSK74_WINEPREFIX:-$default_prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"  # no Mono or Gecko prompts

# The system's Russian locale, else one of our own (localedef needs no root
# for a folder of its own).
russian_locale() {
  export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
  locale -a 2>/dev/null | grep -qix 'ru_RU.utf8' && return 0
  local dir="$WINEPREFIX-locale"
  if [[ ! -d $dir/ru_RU.UTF-8 ]]; then
    mkdir -p "$dir"
    localedef -i ru_RU -f UTF-8 "$dir/ru_RU.UTF-8" >/dev/null 2>&1 || true
    [[ -d $dir/ru_RU.UTF-8 ]] || { echo "wine-run.sh: cannot make the ru_RU.UTF-8 locale (package locales)" >&2; exit 1; }
  fi
  export LOCPATH="$dir"
}

# The fonts a Russian system has: without them captions are cut.
russian_fonts() {
  local fonts=/usr/share/wine/fonts
  [[ -f $fonts/sserifer.fon ]] || { echo "wine-run.sh: fonts-wine is missing" >&2; exit 1; }
  [[ -f $WINEPREFIX/drive_c/windows/Fonts/sserifer.fon ]] ||
    cp "$fonts"/{sserife.fon,sserifer.fon,marlett.ttf} "$WINEPREFIX/drive_c/windows/Fonts/"
}

$russian && russian_locale
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
$russian && russian_fonts
exec wine "$@"
