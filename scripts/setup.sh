#!/usr/bin/env bash
# Installs the Debian packages that a task needs, and only those that are missing.
# Usage: scripts/setup.sh GROUP...   (groups: build test run bench fuzz windows qgis package)
set -euo pipefail

declare -A GROUP=(
  [build]="g++ cmake ninja-build pkg-config qt6-base-dev libsystemd-dev libsqlite3-dev libgdal-dev fonts-dejavu-extra"
  [test]="libgtest-dev libgmock-dev dbus systemd libglib2.0-bin desktop-file-utils groff-base gdal-bin libproj-dev proj-data postgresql postgresql-15-postgis-3 postgresql-server-dev-15"
  [run]="dbus xvfb xauth"
  [bench]="libbenchmark-dev libproj-dev proj-data"
  [fuzz]="clang libclang-rt-14-dev"
  [windows]="g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 libwine-dev googletest xvfb xauth fonts-wine locales"
  [qgis]="qgis qgis-providers libqgis-dev xvfb xauth"
  [package]="dpkg-dev lintian file binutils postgresql-server-dev-15 man-db"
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
# A fresh machine often runs its daily package job just after boot: wait for
# its locks (up to 10 min) instead of failing at once.
apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600)

# update does not heed that timeout on the lists' lock: tried again while
# another holds it (in English, to read apt-get's answer).
update_lists() {
  local out
  for _ in $(seq 120); do
    if out=$(LC_ALL=C "${apt[@]}" update -qq 2>&1); then
      [[ -z $out ]] || echo "$out"
      return 0
    fi
    grep -q 'Could not get lock' <<<"$out" || break
    echo "setup.sh: waiting for the package lists' lock" >&2
    sleep 5
  done
  echo "$out" >&2
  return 1
}

update_lists
"${apt[@]}" install -y -qq --no-install-recommends "${wanted[@]}"
