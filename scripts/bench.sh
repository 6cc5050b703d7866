#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them, one after another.
# Usage: bash scripts/bench.sh [NAME...]   (e.g. reproject_bench; default: all)
# They start their own session bus where they need one. Close other work
# first: the figures are wall-clock times.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build test bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSK74_BUILD_TESTS=OFF -DMSK74_BUILD_BENCH=ON >/dev/null
cmake --build build-bench

names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  mapfile -t names < <(find build-bench/bench -type f -executable -name '*_bench' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
  program=$(find build-bench/bench -type f -executable -name "$name" | head -n 1)
  [[ -n $program ]] || { echo "bench.sh: no benchmark '$name'" >&2; exit 2; }
  echo "=== $name"
  "$program"
  echo
done
