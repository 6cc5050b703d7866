#!/usr/bin/env bash
# The packages as a user meets them: installed with apt-get, the programs run
# from PATH (never from a build), QGIS finding the plugin with no setting,
# CREATE EXTENSION in a private cluster from the installed files; then purged,
# and nothing of ours left in the system's folders. Changes the machine: run
# as root (or with sudo) on a machine that may have them installed and removed.
# Usage: install-test.sh PACKAGES_DIR [BUILD_DIR]
#   BUILD_DIR: a build whose msk74-convert must give the installed one's bytes
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
packages=$(cd "$1" && pwd)
build=${2:+$(cd "$2" && pwd)}
names=(msk74 qgis-plugin-msk74 postgresql-15-msk74)
version=$(sed -n 's/^project(msk74 VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq)
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
pass() { echo "ok: $*"; }

# What the system's folders hold; the caches that the desktop's triggers
# rebuild when any entry or icon comes or goes are not ours.
listing() {
  find /usr /etc /opt -xdev -not -path '/usr/share/applications/mimeinfo.cache' \
    -not -path '/usr/share/icons/hicolor/icon-theme.cache' 2>/dev/null | LC_ALL=C sort
}

# A run cut short earlier may have left them installed: start from none.
for name in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q installed; then
    "${apt[@]}" purge "${names[@]}" >/dev/null
    break
  fi
done
listing >"$work/before"

# apt-get wants a path with a slash; it fetches a missing dependency, with fresh lists if need be.
debs=("$packages"/*_"$version"-*.deb)
[[ ${#debs[@]} -eq 3 ]] || { echo "install-test.sh: want 3 packages of $version in $packages, found ${#debs[@]}" >&2; exit 1; }
"${apt[@]}" install "${debs[@]}" >"$work/install.log" 2>&1 ||
  { "${apt[@]}" update && "${apt[@]}" install "${debs[@]}"; } >>"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; exit 1; }
pass "installed ${names[*]}"

# The programs from PATH alone, in a folder of the test's own.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd "$work"
for program in msk74 gishost msk74-convert; do
  [[ $(command -v $program) == /usr/bin/$program ]] || fail "$program is not /usr/bin/$program"
  got=$(env -u DISPLAY -u WAYLAND_DISPLAY $program --version 2>&1) || true
  [[ $got == "$program $version" ]] && pass "$program --version" || fail "$program --version said '$got'"
done

# A fixture in SK-42 zone 11 (axial meridian 63°): a line, a polygon with a
# hole and a point, with fields.
cat >sk42.geojson <<'JSON'
{"type": "FeatureCollection", "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::28411"}},
 "features": [
  {"type": "Feature", "properties": {"name": "road", "lanes": 2},
   "geometry": {"type": "LineString", "coordinates": [[11402345.67, 6123456.78], [11403456.78, 6124567.89], [11404567.89, 6125678.9]]}},
  {"type": "Feature", "properties": {"name": "parcel", "lanes": 0},
   "geometry": {"type": "Polygon", "coordinates": [[[11410000, 6110000], [11411000, 6110000], [11411000, 6111000], [11410000, 6111000], [11410000, 6110000]],
                                                  [[11410200, 6110200], [11410400, 6110200], [11410400, 6110400], [11410200, 6110200]]]}},
  {"type": "Feature", "properties": {"name": "well", "lanes": null},
   "geometry": {"type": "Point", "coordinates": [11398765.4321, 6101234.5678]}}]}
JSON
if msk74-convert --quiet --zone 2 --meridian 63 sk42.geojson --output msk74.geojson 2>convert.err; then
  features=$(ogrinfo -ro -so -al msk74.geojson | sed -n 's/^Feature Count: //p')
  [[ $features == 3 ]] && pass "msk74-convert: 3 features into MSK-74" || fail "msk74-convert wrote $features features"
  if [[ -n $build ]]; then
    "$build/convert/msk74-convert" --quiet --zone 2 --meridian 63 sk42.geojson --output built.geojson
    cmp -s msk74.geojson built.geojson && pass "msk74-convert: the same bytes as the build's" ||
      fail "the installed msk74-convert's output differs from the build's"
  fi
else
  fail "msk74-convert: $(cat convert.err)"
fi

# The stand-in host: GIS files in, its JSON form and a GIS file out.
if gishost --db host.sqlite --import sk42.geojson >gishost.log 2>&1 &&
  gishost --db host.sqlite --export host.json >>gishost.log 2>&1 &&
  gishost --db host.sqlite --export host.gpkg --crs msk74-2 >>gishost.log 2>&1; then
  grep -q '"road"' host.json && pass "gishost --import, --export (JSON)" || fail "gishost's JSON lacks the fixture"
  ogrinfo -ro -so -al host.gpkg | grep -q 'Feature Count: ' && pass "gishost --export (GPKG)" ||
    fail "gishost's GPKG is unreadable"
else
  fail "gishost: $(cat gishost.log)"
fi

# The manual pages, the completion, the desktop entry and its icon.
for page in msk74 gishost msk74-convert; do
  man -P cat $page 2>/dev/null | grep -q "$version" && pass "man $page" || fail "man $page shows no page of $version"
done
bash -c 'source /usr/share/bash-completion/completions/msk74-convert && complete -p msk74-convert' >/dev/null &&
  pass "bash completion of msk74-convert" || fail "no bash completion for msk74-convert"
desktop-file-validate /usr/share/applications/msk74.desktop && pass "desktop entry" || fail "desktop entry invalid"
[[ -f /usr/share/icons/hicolor/scalable/apps/msk74.svg ]] && pass "icon" || fail "no icon"

# QGIS with a profile that enables the plugin and names no folder: found
# where QGIS looks by itself.
if out=$(bash "$root/qgishost/tests/plugin_loads.sh" "" 120 2>&1); then
  pass "QGIS: $out"
else
  fail "QGIS did not load the installed plugin: $out"
fi

# The extension in a private cluster of the system's PostgreSQL (as nobody
# under root: PostgreSQL will not run as root).
as_owner=()
[[ $(id -u) -ne 0 ]] || as_owner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
pg=/usr/lib/postgresql/15/bin
mkdir -m 700 "$work/pg"
[[ $(id -u) -ne 0 ]] || chown nobody:nogroup "$work/pg"
"${as_owner[@]}" "$pg/initdb" -D "$work/pg/data" -U postgres -A trust --no-sync >/dev/null
"${as_owner[@]}" "$pg/pg_ctl" -D "$work/pg/data" -w -l "$work/pg/log" \
  -o "-k $work/pg -c listen_addresses= -c fsync=off" start >/dev/null
psql() { "$pg/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$work/pg" -U postgres -d postgres "$@"; }
if sql=$(psql -c "SET client_min_messages = warning" -c "CREATE EXTENSION msk74 CASCADE" \
  -c "SELECT extversion FROM pg_extension WHERE extname = 'msk74'" \
  -c "SELECT ST_SRID(g) = msk74_srid(2), ST_X(g), ST_Y(g) FROM (SELECT msk74_from_sk42(ST_SetSRID(ST_MakePoint(11398765.4321, 6101234.5678), 28411), 2, 63) AS g) AS p" 2>"$work/psql.err"); then
  [[ $(sed -n 1p <<<"$sql") == "$version" ]] && pass "CREATE EXTENSION msk74 ($version)" ||
    fail "the extension's version is $(sed -n 1p <<<"$sql")"
  # The point as the installed converter gives it (its shortest round-trip
  # digits against PostgreSQL's).
  IFS='|' read -r same x y <<<"$(sed -n 2p <<<"$sql")"
  want=$(ogrinfo -ro -al -q -where "name = 'well'" msk74.geojson 2>/dev/null | sed -n 's/^ *POINT (\(.*\))/\1/p')
  awk -v x="$x" -v y="$y" -v want="$want" 'BEGIN { split(want, w, " "); exit !(x - w[1] < 1e-6 && w[1] - x < 1e-6 && y - w[2] < 1e-6 && w[2] - y < 1e-6) }' &&
    [[ $same == t ]] && pass "msk74_from_sk42: msk74-convert's point, the zone's SRID" ||
    fail "msk74_from_sk42 gave ($x $y, same SRID: $same), msk74-convert ($want)"
else
  fail "the extension: $(cat "$work/psql.err")"
fi
"${as_owner[@]}" "$pg/pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null

# Purged: nothing of ours left. What the installation brought in as a
# dependency stays (apt-get leaves it to autoremove) and is the system's.
cd /
"${apt[@]}" purge "${names[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge"; }
listing >"$work/after"
for name in "${names[@]}"; do
  ! dpkg-query -W "$name" >/dev/null 2>&1 || [[ -z $(dpkg-query -W -f='${Status}' "$name" | grep -v not-installed) ]] ||
    fail "$name is still known to dpkg"
done
while read -r path; do
  owner=$(dpkg-query -S "$path" 2>/dev/null | cut -d: -f1 || true)
  [[ -n $owner && $owner != *msk74* ]] || fail "left after purge: $path"
done < <(LC_ALL=C comm -13 "$work/before" "$work/after")
gone=$(LC_ALL=C comm -23 "$work/before" "$work/after")
[[ -z $gone ]] || fail "the system lost, with our packages: $gone"
leftover=$(find /usr /etc /opt /var/lib/dpkg/info -xdev -name '*msk74*' 2>/dev/null || true)
[[ -z $leftover ]] || fail "files named after us left: $leftover"
((failed)) || pass "purged: the system's folders as they were"
exit $failed
