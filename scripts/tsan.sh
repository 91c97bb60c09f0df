#!/usr/bin/env bash
# Builds the core and its tests (no Qt) under ThreadSanitizer in build-tsan/
# and runs the serial, services and terminal tests: a race report fails its
# test (ThreadSanitizer exits 66).
set -euo pipefail
dir=build-tsan
jobs="${JOBS:-$(nproc)}"
cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DTARVI_CORE_ONLY=ON -DTARVI_BUILD_BENCH=OFF ${CMAKE_ARGS:-}
cmake --build $dir -j "$jobs"
cd $dir
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest -L 'serial|services|terminal' --output-on-failure -j "$jobs" --timeout 600
