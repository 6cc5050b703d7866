#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build test qgis
cmake -S . -B build -G Ninja -DMSK74_BUILD_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure --no-tests=error
linux=$SECONDS

# The Debian packages, installed, used from PATH and purged as a user would
# (this changes the machine: root or sudo).
bash scripts/package.sh
bash packaging/debian/install-test.sh build/packages build
packages=$((SECONDS - linux))

# The Windows build, cross-built and tested under Wine (its prefix is made
# in build/win on first use).
bash scripts/build-windows.sh
ctest --test-dir build/win --output-on-failure --no-tests=error
echo "test.sh: Linux build and tests ${linux} s, packages ${packages} s, Windows build and tests $((SECONDS - linux - packages)) s"
