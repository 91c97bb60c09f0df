#!/usr/bin/env bash
# Cross-builds tarvi_core and its serial, services and terminal tests for Windows with
# mingw-w64 and runs them under Wine. COM11..COM18 are four null-modem pairs of
# pseudo-terminals (socat), so the serial tests drive the Windows binding
# against real ptys.
#
# Usage: scripts/test-windows.sh   (after scripts/deps.sh windows)
# Output under build/windows/: deps/ (GoogleTest and nlohmann-json for the
# target), core/ (the build), wineprefix/ (a private Wine prefix).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TARVI_WINDOWS_BUILD:-$root/build/windows}"
deps="$out/deps"
jobs="${JOBS:-$(nproc)}"
toolchain="$root/cmake/mingw-w64.cmake"
mkdir -p "$out"

# --- GoogleTest for the target, from Debian's source package
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== building GoogleTest for Windows"
  cmake -S /usr/src/googletest -B "$out/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$out/googletest" -j "$jobs" >/dev/null
  cmake --install "$out/googletest" >/dev/null
fi

# --- nlohmann-json is header-only: stage the host's copy as a target package
if [ ! -f "$deps/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" ]; then
  src="$(dirname "$(find /usr/share/cmake /usr/lib/cmake -name nlohmann_jsonConfig.cmake 2>/dev/null | head -n1)")"
  [ -d "$src" ] || { echo "nlohmann-json3-dev is missing" >&2; exit 1; }
  mkdir -p "$deps/share/cmake/nlohmann_json" "$deps/include"
  cp "$src"/*.cmake "$deps/share/cmake/nlohmann_json/"
  ln -sfn /usr/include/nlohmann "$deps/include/nlohmann"
fi

# --- the core and its tests
echo "== building tarvi_core and tests for Windows"
cmake -S "$root" -B "$out/core" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DTARVI_CORE_ONLY=ON -DTARVI_BUILD_BENCH=OFF \
  -DTARVI_WIN_DEPS="$deps" >/dev/null
# Keep going past a unit that does not build, run what did build, and fail at the end.
build_status=0
cmake --build "$out/core" -j "$jobs" -- -k 0 || { build_status=1; echo "BUILD FAILED (see above)"; }

# --- a private Wine prefix
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi

# --- COM11<->COM12, COM13<->COM14, ... as socat-joined pty pairs. Wine maps
# COM1.. to the host's /dev/ttyS* by itself, so the pairs stay clear of the
# low numbers (and exercise the device namespace of COM10 and above). They
# are made afresh for every test executable, so that nothing one leaves on a
# line reaches the next.
ptys="$out/ptys"
pids=()
stop_pairs() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_pairs
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
start_pairs() {
  rm -rf "$ptys"
  mkdir -p "$ptys"
  local pairs="" a b n
  for a in 11 13 15 17; do
    b=$((a + 1))
    socat "pty,raw,echo=0,link=$ptys/com$a" "pty,raw,echo=0,link=$ptys/com$b" &
    pids+=($!)
    for _ in $(seq 100); do [ -e "$ptys/com$a" ] && [ -e "$ptys/com$b" ] && break; sleep 0.05; done
    for n in $a $b; do
      ln -sfn "$(readlink -f "$ptys/com$n")" "$WINEPREFIX/dosdevices/com$n"
    done
    pairs="${pairs:+$pairs;}COM$a:COM$b"
  done
  export TARVI_TEST_COM_PAIRS="$pairs"
}

# --- run every serial, services and terminal test executable
status=0
cd "$out/core/tests"
for exe in serial_test_*.exe services_test_*.exe terminal_test_*.exe; do
  [ -f "$exe" ] || continue
  echo "== $exe"
  start_pairs
  if ! timeout 600 wine "./$exe" --gtest_brief=1; then
    echo "FAILED: $exe"
    status=1
  fi
  stop_pairs
done
[ $build_status -eq 0 ] || { echo "some targets did not build"; status=1; }
exit $status
