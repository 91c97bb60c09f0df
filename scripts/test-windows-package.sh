#!/usr/bin/env bash
# Tests the Windows installer under Wine, in a fresh private prefix, as a
# user without administrator rights would meet it: a silent install (/S)
# into %LOCALAPPDATA%\Programs\Tarvi with a Start-menu entry and an
# Add/Remove Programs entry that carries the version; the installed
# tarvi.exe starts and draws its window (a screenshot) and keeps its
# settings in %APPDATA%\Tarvi, not beside itself; a silent uninstall removes
# what the setup installed and leaves the user's settings and logs.
#
# Usage: scripts/test-windows-package.sh   (after scripts/deps.sh windows;
#        builds the package through scripts/package-windows.sh)
# Output under build/windows/: wineprefix-package/ (the prefix),
# screenshots/installed_en.png.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TARVI_WINDOWS_BUILD:-$root/build/windows}"

bash "$root/scripts/package-windows.sh"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$out/app/CMakeCache.txt")"
setup="$out/package/Tarvi-$version-setup.exe"
[ -f "$setup" ] || { echo "test-windows-package.sh: no $setup" >&2; exit 1; }

failures=0
check() { # description, then the command that must succeed
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# --- a fresh prefix: nothing of an earlier run may make a check pass
export WINEPREFIX="$out/wineprefix-package" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
rm -rf "$WINEPREFIX"
echo "== creating the Wine prefix"
wineboot -i >/dev/null 2>&1 || true
wineserver -w || true
for f in /usr/share/wine/fonts/*.ttf; do
  [ -f "$f" ] && ln -sfn "$f" "$WINEPREFIX/drive_c/windows/Fonts/$(basename "$f")"
done

xvfb_pid=""
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
for n in $(seq 121 150); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
done
Xvfb "$disp" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.05; done
export DISPLAY="$disp"

# The prefix's user folders, as Windows names them and as host paths.
winvar() { wine cmd /c "echo %$1%" 2>/dev/null | tr -d '\r'; }
hostpath() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }
appdata_win="$(winvar APPDATA)"
localappdata_win="$(winvar LOCALAPPDATA)"
inst="$(hostpath "$localappdata_win\\Programs\\Tarvi")"
user="$(hostpath "$appdata_win\\Tarvi")"
menu="$(hostpath "$appdata_win\\Microsoft\\Windows\\Start Menu\\Programs")"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvi'
regvalue() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v v="$1" '$1 == v { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'; }
echo "   install folder: $inst"
echo "   user folder:    $user"

# --- the install
check "the setup asks for no administrator rights" grep -aq 'level="asInvoker"' "$setup"
echo "== silent install"
wine "$setup" /S
wineserver -w
for f in tarvi.exe README.md LICENSE examples/commands.json uninstall.exe tarvi.installed; do
  check "installed $f" test -s "$inst/$f"
done
check "the Start-menu entry" test -s "$menu/Tarvi.lnk"
# The version in the file's properties, and the icon Explorer and the
# Start menu show (the 256-pixel image of packaging/icons).
exe_version() {
  python3 - "$1" <<'PY' 2>/dev/null
import sys
d = open(sys.argv[1], "rb").read()
key = "ProductVersion".encode("utf-16le") + b"\0\0"
i = d.find(key) + len(key)
while d[i:i + 2] == b"\0\0":
    i += 2
e = i
while d[e:e + 2] != b"\0\0":
    e += 2
print(d[i:e].decode("utf-16le"))
PY
}
check "tarvi.exe's properties give version $version" test "$(exe_version "$inst/tarvi.exe")" = "$version"
check "tarvi.exe carries the icon" python3 -c 'import sys; sys.exit(open(sys.argv[2], "rb").read() not in open(sys.argv[1], "rb").read())' \
  "$inst/tarvi.exe" "$root/packaging/icons/tarvi-256.png"
check "Add/Remove Programs shows version $version" test "$(regvalue DisplayVersion)" = "$version"
check "Add/Remove Programs names Tarvi" test "$(regvalue DisplayName)" = "Tarvi"
check "Add/Remove Programs can uninstall quietly" test -n "$(regvalue QuietUninstallString)"

# --- the installed program: it starts, draws its window and keeps its
# settings (written when the window closes) in the user's folder.
shots="$out/screenshots"
mkdir -p "$shots"
shot="$shots/installed_en.png"
rm -f "$shot"
echo "== starting the installed tarvi.exe"
WINEQT_QPA_PLATFORM=windows timeout 120 wine "$inst/tarvi.exe" --lang en \
  --screenshot "$shot" --quit-after 3000 || true
wineserver -w
png_size() { python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; w,h=struct.unpack(">II",d[16:24]); print(w,h)' "$1" 2>/dev/null; }
check "the installed program drew its window ($shot)" test -n "$(png_size "$shot" | awk '$1 >= 640 && $2 >= 400')"
check "its settings are in %APPDATA%\\Tarvi\\config" test -n "$(find "$user/config" -type f -name '*.json' 2>/dev/null)"
check "nothing of its own beside tarvi.exe" test ! -e "$inst/config" -a ! -e "$inst/logs"
settings_before="$(cd "$user" && find . -type f ! -path './logs/*' -exec md5sum {} + | sort)"
# A session log of the user's, as the log panel writes them.
mkdir -p "$user/logs"
printf '[00:00:00.000] RX: 4F 4B\r\n' >"$user/logs/COM3_20270101_000000.txt"

# --- the uninstall (the uninstaller runs a copy of itself from the
# temporary folder; wineserver -w waits for that one too)
echo "== silent uninstall"
wine "$inst/uninstall.exe" /S
wineserver -w
check "the install folder is gone" test ! -e "$inst"
check "the Start-menu entry is gone" test ! -e "$menu/Tarvi.lnk"
check "the Add/Remove Programs entry is gone" test -z "$(regvalue DisplayVersion)"
check "the user's settings and logs stay" \
  test "$(cd "$user" && find . -type f ! -path './logs/*' -exec md5sum {} + | sort)" = "$settings_before"
check "the user's session log stays" test -s "$user/logs/COM3_20270101_000000.txt"

echo "screenshot: $shot"
if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the installer holds"
