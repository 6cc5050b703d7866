#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; extra arguments go to
# Google Benchmark (e.g. --benchmark_filter=ReprojectPoint).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSK74_BUILD_TESTS=OFF -DMSK74_BUILD_BENCH=ON >/dev/null
cmake --build build-bench
./build-bench/bench/reproject_bench "$@"
