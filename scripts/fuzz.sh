#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
set -euo pipefail
secs="${FUZZ_SECONDS:-60}"
dir=build-fuzz
san="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$san" \
  -DTARVI_CORE_ONLY=ON -DTARVI_BUILD_TESTS=OFF -DTARVI_BUILD_BENCH=OFF -DTARVI_BUILD_FUZZ=ON
cmake --build $dir -j "$(nproc)"
for exe in $dir/fuzz/fuzz_*; do
  [ -x "$exe" ] && [ -f "$exe" ] || continue
  name=$(basename "$exe")
  corpus=$dir/corpus/$name; mkdir -p "$corpus"
  seeds=fuzz/seeds/$name; [ -d "$seeds" ] || seeds=""
  echo "== $name (${secs}s)"
  "$exe" -max_total_time="$secs" -rss_limit_mb=2048 "$corpus" $seeds
done
