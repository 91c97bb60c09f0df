#!/usr/bin/env bash
# Runs every benchmark; JSON results go to <build>/bench/.
set -euo pipefail
build="${1:-build}"
mkdir -p "$build/bench"
status=0
for exe in "$build"/bench/bench_*; do
  [ -x "$exe" ] && [ -f "$exe" ] || continue
  name="$(basename "$exe")"
  echo "== $name"
  QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$exe" \
    --benchmark_out="$build/bench/$name.json" --benchmark_out_format=json \
    --benchmark_counters_tabular=true || status=1
done
exit $status
