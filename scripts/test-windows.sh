#!/usr/bin/env bash
# Cross-builds tarvi_core and its serial and services tests for Windows with
# mingw-w64 and runs them under Wine. COM1..COM8 are four null-modem pairs of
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
cmake --build "$out/core" -j "$jobs"

# --- a private Wine prefix
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi

# --- COM1<->COM2, COM3<->COM4, ... as socat-joined pty pairs
ptys="$out/ptys"
rm -rf "$ptys"
mkdir -p "$ptys"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
pairs=""
for a in 1 3 5 7; do
  b=$((a + 1))
  socat -d0 "pty,raw,echo=0,link=$ptys/com$a" "pty,raw,echo=0,link=$ptys/com$b" &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$ptys/com$a" ] && [ -e "$ptys/com$b" ] && break; sleep 0.05; done
  for n in $a $b; do
    ln -sfn "$(readlink -f "$ptys/com$n")" "$WINEPREFIX/dosdevices/com$n"
  done
  pairs="${pairs:+$pairs;}COM$a:COM$b"
done
export TARVI_TEST_COM_PAIRS="$pairs"

# --- run every serial and services test executable
status=0
cd "$out/core/tests"
for exe in serial_test_*.exe services_test_*.exe; do
  [ -f "$exe" ] || continue
  echo "== $exe"
  if ! timeout 600 wine "./$exe" --gtest_brief=1; then
    echo "FAILED: $exe"
    status=1
  fi
done
exit $status
