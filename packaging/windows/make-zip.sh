#!/usr/bin/env bash
# The Windows build as a zip for users: msk74.exe, the stand-in automation
# server gishost-com.exe and a short README in Russian and English, in a
# folder msk74-windows-VERSION inside OUT/msk74-windows-VERSION.zip.
# Usage: make-zip.sh BUILD_DIR OUT_DIR   (BUILD_DIR: the cross build, build/win)
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "make-zip.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
name=msk74-windows-$version
for exe in app/win32/msk74.exe comhost/gishost-com.exe; do
  [[ -f $build/$exe ]] || { echo "make-zip.sh: $build/$exe is missing (bash scripts/build-windows.sh)" >&2; exit 1; }
done
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
cp "$build/app/win32/msk74.exe" "$build/comhost/gishost-com.exe" "$stage/$name/"
# Windows's Notepad reads the README best with CRLF line ends and a BOM.
{ printf '\xef\xbb\xbf'; sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$here/README.txt"; } >"$stage/$name/README.txt"
rm -f "$out/$name.zip"
(cd "$stage" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")
echo "$out/$name.zip"
