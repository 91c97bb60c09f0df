#!/usr/bin/env bash
# Cross-builds Tarvi for 64-bit Windows with mingw-w64: tarvi.exe and the
# whole test suite, against a static Qt for Windows (scripts/windows-qt.sh,
# built once into a cache outside the work tree, an hour on 2 cores).
# tarvi.exe then needs nothing beside it: Qt, its platform plugins and the
# C/C++ runtime are linked in.
#
# Usage: scripts/build-windows.sh [--core-only]   (after scripts/deps.sh windows)
#   --core-only   only tarvi_core and its serial, services and terminal tests
#                 (no Qt needed, a few minutes)
# Output under build/windows/: deps/ (GoogleTest, nlohmann-json, Lua and
# KissFFT for the target), app/ (tarvi.exe, tests/*.exe) or core/ (--core-only).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TARVI_WINDOWS_BUILD:-$root/build/windows}"
deps="$out/deps"
jobs="${JOBS:-$(nproc)}"
toolchain="$root/cmake/mingw-w64.cmake"
core_only=0
[ "${1:-}" = "--core-only" ] && core_only=1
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

# --- Lua 5.4 for the target, from Debian's lua5.4 source package (the
# version the host builds against), fetched through a private source list
# of deb-src entries made from the machine's apt sources; nothing in
# /etc/apt changes. A static liblua5.4.a and its headers go into deps/.
if [ ! -f "$deps/lib/liblua5.4.a" ]; then
  lua_version="$(dpkg-query -W -f='${Version}' liblua5.4-dev 2>/dev/null || true)"
  [ -n "$lua_version" ] || { echo "liblua5.4-dev is missing (scripts/deps.sh base)" >&2; exit 1; }
  echo "== building Lua $lua_version for Windows"
  lua_dir="$out/lua"
  rm -rf "$lua_dir"
  mkdir -p "$lua_dir"
  # shellcheck source=scripts/debsrc.sh
  source "$root/scripts/debsrc.sh"
  debsrc_fetch "lua5.4=$lua_version" "$lua_dir" "$lua_dir/src" || exit 1
  lua_src="$lua_dir/src/src"
  [ -f "$lua_src/lapi.c" ] || { echo "build-windows.sh: no Lua sources in $lua_dir/src" >&2; exit 1; }
  mkdir -p "$lua_dir/obj" "$deps/lib" "$deps/include/lua5.4"
  # The library only: the interpreter (lua.c) and the compiler (luac.c) are
  # programs of their own. The 5.3 compatibility Debian builds with.
  for c in "$lua_src"/*.c; do
    case "$(basename "$c")" in lua.c|luac.c) continue ;; esac
    echo "x86_64-w64-mingw32-gcc-posix -O2 -DLUA_COMPAT_5_3 -c $c -o $lua_dir/obj/$(basename "${c%.c}").o"
  done | xargs -P "$jobs" -I{} sh -c '{}'
  x86_64-w64-mingw32-ar rcs "$deps/lib/liblua5.4.a" "$lua_dir"/obj/*.o
  cp "$lua_src"/lua.h "$lua_src"/luaconf.h "$lua_src"/lualib.h "$lua_src"/lauxlib.h "$deps/include/lua5.4/"
  [ -f "$lua_src/lua.hpp" ] && cp "$lua_src/lua.hpp" "$deps/include/lua5.4/"
  rm -rf "$lua_dir"
fi

# --- KissFFT (the curve window's spectrum), from Debian's source package
# of the host's version, as a static library for the target
if [ ! -f "$deps/lib/cmake/kissfft/kissfft-config.cmake" ]; then
  echo "== building KissFFT for Windows"
  # shellcheck source=scripts/debsrc.sh
  source "$root/scripts/debsrc.sh"
  kiss_version="$(dpkg-query -W -f='${source:Version}' libkissfft-dev 2>/dev/null || true)"
  [ -n "$kiss_version" ] || { echo "libkissfft-dev is missing (scripts/deps.sh)" >&2; exit 1; }
  mkdir -p "$out/kissfft"
  debsrc_fetch "kissfft=$kiss_version" "$out/kissfft" "$out/kissfft/src"
  cmake -S "$out/kissfft/src" -B "$out/kissfft/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include -DCMAKE_INSTALL_BINDIR=bin \
    -DKISSFFT_DATATYPE=float -DKISSFFT_STATIC=ON -DKISSFFT_TEST=OFF -DKISSFFT_TOOLS=OFF \
    -DKISSFFT_PKGCONFIG=OFF >/dev/null
  cmake --build "$out/kissfft/build" -j "$jobs" >/dev/null
  cmake --install "$out/kissfft/build" >/dev/null
fi

# Keep going past a unit that does not build, so that what did build can
# still run; the status tells.
build_status=0
if [ $core_only -eq 1 ]; then
  echo "== building tarvi_core and tests for Windows"
  cmake -S "$root" -B "$out/core" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DTARVI_CORE_ONLY=ON -DTARVI_BUILD_BENCH=OFF \
    -DTARVI_WIN_DEPS="$deps" >/dev/null
  cmake --build "$out/core" -j "$jobs" -- -k 0 || { build_status=1; echo "BUILD FAILED (see above)"; }
  exit $build_status
fi

# --- Qt for Windows (from the cache, or built into it now)
qt="$(bash "$root/scripts/windows-qt.sh" | tee /dev/stderr | tail -n1)"
[ -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ] || { echo "build-windows.sh: no Qt for Windows in $qt" >&2; exit 1; }

# --- tarvi.exe and the test suite
echo "== building tarvi.exe and its tests for Windows (against $qt)"
hostcmake="$(dirname "$(dirname "$(find /usr/lib -path '*/cmake/Qt6HostInfo/Qt6HostInfoConfig.cmake' | head -n1)")")"
cmake -S "$root" -B "$out/app" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DTARVI_BUILD_BENCH=OFF \
  -DTARVI_WIN_DEPS="$deps;$qt" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$hostcmake" >/dev/null
cmake --build "$out/app" -j "$jobs" -- -k 0 || { build_status=1; echo "BUILD FAILED (see above)"; }
if [ -f "$out/app/tarvi.exe" ]; then
  ls -l "$out/app/tarvi.exe" | awk '{printf "== %s: %.1f MB\n", $NF, $5 / 1048576}'
fi
exit $build_status
