#!/usr/bin/env bash
# Builds the Linux suite with AddressSanitizer and UndefinedBehaviorSanitizer
# in build/sanitize and runs every test there but those that start a QGIS
# process (label qgis-process): a QGIS not built with the sanitizers does not
# load a plugin that is. QGIS's own code still runs under them in process
# (the model's, the marking's, the runs' tests). Leaks at exit inside
# libraries not ours are suppressed (lsan.supp). Not part of CI: it is a
# second full build of the tree. Extra arguments go to ctest (-R NAME…).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build test
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build/sanitize -G Ninja -DMSK74_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
# Set before the build too: it lists each test program's tests by running it.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cmake --build build/sanitize
ctest --test-dir build/sanitize --output-on-failure --no-tests=error -LE qgis-process "$@"
