#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs the number-text fuzzer
# for a bounded time, printing libFuzzer's final statistics.
# Usage: bash scripts/fuzz.sh [SECONDS]   (default 60)
# Crash inputs are written to build-fuzz/crashes/; the corpus grows in
# build-fuzz/corpus/number_text/ and is reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

bash scripts/setup.sh build fuzz
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DMSK74_BUILD_FUZZ=ON -DMSK74_BUILD_TESTS=OFF
cmake --build build-fuzz --target number_text_fuzz

corpus=build-fuzz/corpus/number_text
crashes=build-fuzz/crashes
mkdir -p "$corpus" "$crashes"
seed=0
for text in "0" "1.5" "-1,5" " +12.5e-3 " "0.0001" "999999999999999.5" \
            "1e5000" "1e-5000" "1.79769313486232E308" ",e5" "00012345678901234567890"; do
  printf '%s' "$text" > "$corpus/seed$((seed++))"
done
# Past the 12000 digits ParseFloat keeps; also lifts libFuzzer's length limit.
{ printf '1.0000000000000000000542101086242752217003726400434970855712890625'
  printf '0%.0s' $(seq 12100); printf '1'; } > "$corpus/seed-long"

build-fuzz/fuzz/number_text_fuzz "$corpus" -max_total_time="$seconds" \
  -print_final_stats=1 -artifact_prefix="$crashes/"
