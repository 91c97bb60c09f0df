#!/usr/bin/env bash
# Packs the cross-built tarvi.exe for Windows users: a portable zip
# (tarvi.exe, README.md, LICENSE, examples\) and a per-user installer made
# with NSIS (packaging/windows/tarvi.nsi). Both are named after the version
# of project() in CMakeLists.txt, read from the Windows build's cache.
#
# Usage: scripts/package-windows.sh   (after scripts/deps.sh windows; builds
#        what is missing through scripts/build-windows.sh)
# Output under build/windows/package/: Tarvi-<version>-windows-x64.zip and
# Tarvi-<version>-setup.exe.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TARVI_WINDOWS_BUILD:-$root/build/windows}"
app="$out/app"
pkg="$out/package"

bash "$root/scripts/build-windows.sh"
[ -f "$app/tarvi.exe" ] || { echo "package-windows.sh: no tarvi.exe in $app" >&2; exit 1; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$app/CMakeCache.txt")"
[ -n "$version" ] || { echo "package-windows.sh: no project version in $app/CMakeCache.txt" >&2; exit 1; }
command -v makensis >/dev/null || { echo "package-windows.sh: makensis is missing (scripts/deps.sh windows)" >&2; exit 1; }

name="Tarvi-$version"
stage="$pkg/stage/$name"
rm -rf "$pkg/stage"
mkdir -p "$stage"
# The symbols are of no use to a user and are half the file.
x86_64-w64-mingw32-strip -o "$stage/tarvi.exe" "$app/tarvi.exe"
cp "$root/README.md" "$root/LICENSE" "$stage/"
cp -r "$root/examples" "$stage/examples"

# The zip: one folder named after the version, so that unpacking it beside
# an older one keeps both.
zip="$pkg/$name-windows-x64.zip"
rm -f "$zip"
(cd "$pkg/stage" && cmake -E tar cf "$zip" --format=zip "$name")

# The uninstaller removes the examples it installed, file by file, and
# nothing the user put beside them.
nsh="$pkg/stage/uninstall-examples.nsh"
: >"$nsh"
(cd "$stage" && find examples -type f | sort) | while read -r f; do
  printf 'Delete "$INSTDIR\\%s"\n' "${f//\//\\}" >>"$nsh"
done
(cd "$stage" && find examples -depth -type d) | while read -r d; do
  printf 'RMDir "$INSTDIR\\%s"\n' "${d//\//\\}" >>"$nsh"
done

setup="$pkg/$name-setup.exe"
rm -f "$setup"
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$stage" -DEXAMPLES_NSH="$nsh" -DOUTFILE="$setup" \
  -DICON="$root/packaging/icons/tarvi.ico" \
  "$root/packaging/windows/tarvi.nsi"

for f in "$zip" "$setup"; do
  ls -l "$f" | awk '{printf "== %s: %.1f MB (%d bytes)\n", $NF, $5 / 1048576, $5}'
done
