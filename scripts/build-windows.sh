#!/usr/bin/env bash
# Sets up what is missing and cross-builds the Windows build with mingw-w64:
# build/win/app/win32/msk74.exe (self-contained), the stand-in automation
# server build/win/comhost/gishost-com.exe and the Windows tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh windows
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DMSK74_BUILD_TESTS=ON
cmake --build build/win
