#!/usr/bin/env bash
# Builds Qt 6 for Windows (mingw-w64, static) from Debian's qt6-base source
# package of the same version as the host's Qt, with the host's moc, rcc and
# uic as its host tools. Only what Tarvi needs: Core, Gui, Widgets, the
# windows and offscreen platform plugins, PNG, with Qt's bundled zlib,
# libpng, pcre2, harfbuzz, freetype and double-conversion.
#
# The result lives in a cache outside the work tree, reused by every later
# run (and by every clone):
#   ${TARVI_QT_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvi/qt6-mingw-<version>}
#     src/      the unpacked source package
#     build/    Qt's build tree (kept, so that an interrupted build resumes)
#     build.log the build's full output
#     qt/       the installed Qt for Windows (CMAKE_PREFIX_PATH for Tarvi)
#
# Usage: scripts/windows-qt.sh          prints the prefix of the Windows Qt
#                                       on its last line of output
# Resuming an interrupted build: run it again; it goes on where it stopped.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

host_version="$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || true)"
if [ -z "$host_version" ]; then
  echo "windows-qt.sh: qt6-base-dev is not installed (scripts/deps.sh windows)" >&2
  exit 1
fi
upstream="${host_version%%+*}"         # 6.4.2+dfsg-10 -> 6.4.2
upstream="${upstream%%-*}"
cache="${TARVI_QT_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvi/qt6-mingw-$upstream}"
prefix="$cache/qt"
src="$cache/src"
bld="$cache/build"
log="$cache/build.log"
mkdir -p "$cache"

# --- configure: a cross build with the host's Qt as QT_HOST_PATH
hostcmake="$(dirname "$(dirname "$(find /usr/lib -path '*/cmake/Qt6HostInfo/Qt6HostInfoConfig.cmake' | head -n1)")")"
# Debian drops src/3rdparty/wintab from its source, so no tablet input;
# Tarvi needs none. Qt 6.4's windows platform plugin uses the DirectWrite 3
# font database whenever that feature is on, while Gui builds it only
# together with Direct2D: with Direct2D off, DirectWrite 3 goes off too (the
# plugin then uses its GDI font database).
qt_options=(
  -DCMAKE_TOOLCHAIN_FILE="$cache/mingw-w64.cmake"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$hostcmake"
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DQT_BUILD_MANUAL_TESTS=OFF -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF
  -DFEATURE_pkg_config=OFF
  -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF
  -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF
  -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF
  -DFEATURE_xml=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF -DFEATURE_tabletevent=OFF
  -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_glib=OFF
  -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_png=ON
  -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_pcre2=OFF
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_freetype=ON
)
# The cached Qt is used only when built from this Qt version with these
# options.
build_id="$host_version $(printf '%s' "${qt_options[*]}" | sha256sum | cut -c1-16)"
if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$build_id" ]; then
  echo "Qt $upstream for Windows: using the cached build in $prefix"
  echo "$prefix"
  exit 0
fi

jobs="${JOBS:-$(nproc)}"
echo "== Qt $upstream for Windows is not in the cache ($cache)."
echo "== Building it once: this takes about an hour on 2 cores; later runs reuse it."
echo "== Full log: $log"

# --- the source package, through the deb-src helper the other Windows
# builds use (a private source list; nothing in /etc/apt changes). Its
# scratch and log go into the cache, the unpacked tree to src/.
if [ ! -f "$src/.complete" ]; then
  echo "== fetching the qt6-base $host_version source package"
  # shellcheck source=scripts/debsrc.sh
  source "$root/scripts/debsrc.sh"
  debsrc_fetch "qt6-base=$host_version" "$cache" "$src" || exit 1
  touch "$src/.complete"
fi

# --- configure: a cross build with the host's Qt as QT_HOST_PATH. The
# toolchain is copied into the cache: the installed Qt keeps a reference to
# it, and that must not point into one particular clone.
cp "$root/cmake/mingw-w64.cmake" "$cache/mingw-w64.cmake"
# A build begun with other options is configured again (what they do not
# touch is not rebuilt).
stamp="$bld/.tarvi-options"
if [ ! -f "$bld/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${qt_options[*]}" ]; then
  echo "== configuring Qt (log: $log)"
  if ! cmake -S "$src" -B "$bld" -G Ninja "${qt_options[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$bld/build.ninja" "$stamp"
    echo "windows-qt.sh: configuring Qt failed (full log: $log)" >&2
    exit 1
  fi
  printf '%s' "${qt_options[*]}" > "$stamp"
fi

# --- build, showing progress every few percent
echo "== building Qt with $jobs jobs at low priority (log: $log)"
set +e
nice -n 19 cmake --build "$bld" -j "$jobs" 2>&1 | tee -a "$log" | awk '
  match($0, /^\[[0-9]+\/[0-9]+\]/) {
    split(substr($0, 2, RLENGTH - 2), a, "/")
    pct = int(100 * a[1] / a[2])
    if (pct >= last + 5 || a[1] == a[2]) { printf "   Qt: %3d%% (%d of %d steps)\n", pct, a[1], a[2]; fflush(); last = pct }
    next
  }
  /error|FAILED/ { print; fflush() }'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "windows-qt.sh: building Qt failed (full log: $log); run again to resume" >&2
  exit 1
fi
cmake --install "$bld" >>"$log" 2>&1
echo "$build_id" > "$prefix/.complete"
echo "== Qt for Windows installed in $prefix"
echo "$prefix"
