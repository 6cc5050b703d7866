#!/usr/bin/env bash
# Installs the Debian packages that a task needs, and only those that are missing.
# Usage: scripts/setup.sh GROUP...   (groups: build test run bench fuzz windows)
set -euo pipefail

declare -A GROUP=(
  [build]="g++ cmake ninja-build pkg-config qt6-base-dev libsystemd-dev libsqlite3-dev libgdal-dev fonts-dejavu-extra"
  [test]="libgtest-dev libgmock-dev dbus systemd libglib2.0-bin gdal-bin libproj-dev proj-data"
  [run]="dbus xvfb xauth"
  [bench]="libbenchmark-dev libproj-dev proj-data"
  [fuzz]="clang libclang-rt-14-dev"
  [windows]="g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 libwine-dev googletest xvfb xauth fonts-wine"
)

wanted=()
for group in "$@"; do
  [[ -n "${GROUP[$group]+x}" ]] || { echo "setup.sh: unknown group '$group'" >&2; exit 2; }
  for pkg in ${GROUP[$group]}; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || wanted+=("$pkg")
  done
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

echo "setup.sh: installing ${wanted[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${wanted[@]}"
