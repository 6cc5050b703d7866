#!/usr/bin/env bash
# The zip as a user gets it: made, listed (exactly its three files in one
# folder), unpacked, and the msk74.exe in it started under the emulator.
# Usage: zip-test.sh BUILD_DIR VERSION EMULATOR...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 version=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
zip=$(bash "$here/make-zip.sh" "$build" "$work/out")
[[ $(basename "$zip") == "msk74-windows-$version.zip" ]] || { echo "unexpected name $zip" >&2; exit 1; }
listed=$(cd "$work" && cmake -E tar tf "$zip" | grep -v '/$' | sort)
expected=$(for f in README.txt gishost-com.exe msk74.exe; do echo "msk74-windows-$version/$f"; done | sort)
[[ $listed == "$expected" ]] || { printf 'the zip holds:\n%s\nexpected:\n%s\n' "$listed" "$expected" >&2; exit 1; }
echo "$listed"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
grep -q "msk74 $version" "$work/unpacked/msk74-windows-$version/README.txt"
sh "$here/../../version/tests/prints-version.sh" msk74 "$version" "$@" "$work/unpacked/msk74-windows-$version/msk74.exe"
