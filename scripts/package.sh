#!/usr/bin/env bash
# Builds the Debian packages into build/packages:
#   msk74               the tool, the stand-in host, the converter, their manual pages,
#                       the converter's completion, the desktop entry and its icon
#   qgis-plugin-msk74   the QGIS plugin, where Debian's QGIS looks for C++ plugins
#   postgresql-15-msk74 the PostgreSQL extension, in PostgreSQL's folders
# from a release build of their own (build/package) with Debian's hardening
# flags. Dependencies come from the binaries (dpkg-shlibdeps); lintian checks
# each package and an error fails the run.
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build qgis package

build=build/package
out=build/packages
here=packaging/debian
version=$(sed -n 's/^project(msk74 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The Debian revision is the changelog's; its upstream part must be the project's.
debian_version=$(sed -n '1s/^msk74 (\([^)]*\)).*/\1/p' $here/changelog)
[[ ${debian_version%-*} == "$version" ]] || {
  echo "package.sh: $here/changelog starts at $debian_version, the project is at $version: add its entry" >&2
  exit 1
}
# Reproducible: every file's time is the last commit's.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# Given on the command line, as CMake reads neither CPPFLAGS nor a changed
# environment into a build it has configured before.
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DMSK74_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build $build --target msk74 gishost msk74-convert msk74host msk74_pgext

# Lays out one package's tree: the component's files, stripped programs,
# compressed manual pages, the documents Debian asks for, DEBIAN/.
stage() {
  local package=$1 component=$2 root=$build/stage/$1
  rm -rf "$root"
  DESTDIR=$PWD/$root cmake --install $build --component "$component" >/dev/null
  find "$root" -type f -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; \
    -exec strip --remove-section=.comment --remove-section=.note --strip-unneeded {} \;
  if [[ -d $root/usr/share/man ]]; then find "$root/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} \;; fi
  local doc=$root/usr/share/doc/$package
  install -D -m 644 $here/copyright "$doc/copyright"
  gzip -9nc $here/changelog >"$doc/changelog.Debian.gz"
  gzip -9nc CHANGELOG.md >"$doc/changelog.gz"
  chmod -R u=rwX,go=rX "$root"
  mkdir -p "$root/DEBIAN"
}

# The shared libraries a package's ELF files need, as a Depends line.
depends() {
  local root=$1 scratch
  scratch=$(mktemp -d)
  mkdir "$scratch/debian"
  printf 'Source: msk74\n\nPackage: scratch\nArchitecture: any\n' >"$scratch/debian/control"
  local elves=()
  mapfile -t elves < <(find "$PWD/$root" -type f -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; -print)
  # The extension's calls into the PostgreSQL server are in no library: not a fault.
  (cd "$scratch" && dpkg-shlibdeps -O --warnings=0 "${elves[@]}") | sed -n 's/^shlibs:Depends=//p'
  rm -rf "$scratch"
}

control() {
  local package=$1 root=$build/stage/$1 size deps
  deps=$(depends "$root")
  size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
  sed -e "s/@VERSION@/$debian_version/g" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$deps/" \
    $here/$package.control >"$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"
  chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
}

mkdir -p $out
rm -f $out/*.deb
for pair in msk74:msk74 qgis-plugin-msk74:qgisplugin postgresql-15-msk74:pgext; do
  package=${pair%%:*}
  stage "$package" "${pair#*:}"
  control "$package"
  find $build/stage/$package -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build $build/stage/$package \
    "$out/${package}_${debian_version}_$(dpkg --print-architecture).deb" >/dev/null
done

# lintian prints its findings (and that it would rather not run as root); an
# error fails the run (warnings left are explained in the README).
lintian --fail-on error $out/*.deb
ls -l $out/*.deb
