#!/usr/bin/env bash
# Runs the Windows build of Tarvi under Wine: every serial, services and
# terminal test, and the ui, curve and e2e suites; then renders the main
# window (both languages) and the curve window with tarvi.exe itself.
# COM11..COM18 are four null-modem pairs of pseudo-terminals (socat), so the
# serial tests drive the Windows binding against real ptys.
#
# Usage: scripts/test-windows.sh   (after scripts/deps.sh windows; builds
#        what is missing through scripts/build-windows.sh, Qt for Windows
#        included: an hour the first time)
#   TARVI_WINDOWS_CORE_ONLY=1   only the core and its tests (no Qt)
#   TARVI_WINDOWS_ONLY='ui_test_main_form*'   only the test executables
#                               matching this pattern, no screenshots
# Output under build/windows/: app/ or core/ (the build), wineprefix/ (a
# private Wine prefix), fonts/ (what the offscreen platform renders with),
# screenshots/ (the Windows build's own renderings).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TARVI_WINDOWS_BUILD:-$root/build/windows}"
core_only="${TARVI_WINDOWS_CORE_ONLY:-0}"
only="${TARVI_WINDOWS_ONLY:-}"

# --- the build (what is up to date is not built again)
build_status=0
if [ "$core_only" = 1 ]; then
  bash "$root/scripts/build-windows.sh" --core-only || build_status=1
  bin="$out/core"
else
  bash "$root/scripts/build-windows.sh" || build_status=1
  bin="$out/app"
fi
[ -d "$bin/tests" ] || { echo "test-windows.sh: nothing was built in $bin" >&2; exit 1; }

# --- a private Wine prefix
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
# Wine's own fonts (Tahoma for "MS Shell Dlg", the dialogs' font): Debian
# keeps them in fonts-wine and a prefix sees them only in its Fonts folder.
for f in /usr/share/wine/fonts/*.ttf; do
  [ -f "$f" ] && ln -sfn "$f" "$WINEPREFIX/drive_c/windows/Fonts/$(basename "$f")"
done

# --- a display for Wine: Qt's hidden windows and the screenshots of the
# windows platform need one; the tests themselves render offscreen.
xvfb_pid=""
if [ "$core_only" != 1 ]; then
  for n in $(seq 91 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
  done
  Xvfb "$disp" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.05; done
  export DISPLAY="$disp"
  # Qt's offscreen platform on Windows reads its fonts from one folder.
  # Wine keeps the host's QT_* variables from Windows programs (they are
  # meant for the host's Qt); WINEQT_* reach them as QT_*.
  fonts="$out/fonts"
  rm -rf "$fonts"
  mkdir -p "$fonts"
  for f in /usr/share/fonts/truetype/dejavu/DejaVuSans*.ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono*.ttf \
           /usr/share/fonts/truetype/wqy/wqy-microhei.ttc /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf; do
    [ -f "$f" ] && ln -sfn "$f" "$fonts/$(basename "$f")"
  done
  export WINEQT_QPA_FONTDIR="$fonts"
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
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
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

# --- every test executable, one label after another
status=0
failed=()
cd "$bin/tests"
for label in serial services terminal ui curve e2e; do
  for exe in "${label}"_test_*.exe; do
    [ -f "$exe" ] || continue
    # shellcheck disable=SC2053 # a pattern on purpose
    [ -z "$only" ] || [[ "$exe" == $only ]] || continue
    echo "== $exe"
    start_pairs
    if ! WINEQT_QPA_PLATFORM=offscreen timeout 900 wine "./$exe" --gtest_brief=1; then
      echo "FAILED: $exe"
      failed+=("$exe")
      status=1
    fi
    stop_pairs
  done
done

# --- screenshots rendered by the Windows build: the windows platform
# under the virtual display, so that they show what a Windows desktop does.
# Windows has no demo device (it needs a pseudo-terminal), so the main
# window is connected to COM11 with a device on COM12 that reports a few
# lines a second and is sent a command; the curve windows are the synthetic
# ones of make screenshot.
if [ "$core_only" != 1 ] && [ -z "$only" ] && [ -f "$bin/tarvi.exe" ]; then
  shots="$out/screenshots"
  mkdir -p "$shots"
  shot_failed() {
    echo "FAILED: screenshot $1 was not written"
    failed+=("screenshot $1")
    status=1
  }
  shoot() {
    local lang="$1" file="$2" home feeder
    home="$(mktemp -d)"
    rm -f "$shots/$file"
    start_pairs
    (
      exec 3<>"$ptys/com12"
      i=0
      while [ $i -lt 60 ]; do
        i=$((i + 1))
        printf 'T=%d.%d C  RH=%d%%  seq=%04d\r\n' $((20 + i % 5)) $((i % 10)) $((40 + i % 7)) "$i" >&3
        sleep 0.2
      done
    ) &
    feeder=$!
    WINEQT_QPA_PLATFORM=windows TARVI_HOME="$home" timeout 120 wine "$bin/tarvi.exe" --port COM11 --baud 115200 \
      --connect --send "AT+READ?" --lang "$lang" --screenshot "$shots/$file" --quit-after 4000 || true
    kill "$feeder" 2>/dev/null || true
    wait "$feeder" 2>/dev/null || true
    stop_pairs
    rm -rf "$home"
    if [ -s "$shots/$file" ]; then echo "$shots/$file"; else shot_failed "$file"; fi
  }
  echo "== screenshots of the Windows build"
  shoot zh main_zh.png
  shoot en main_en.png
  for lang in zh en; do
    home="$(mktemp -d)"
    rm -f "$shots/curve_$lang.png"
    WINEQT_QPA_PLATFORM=windows TARVI_HOME="$home" timeout 120 wine "$bin/tarvi.exe" --lang "$lang" \
      --curve-sample "3=$shots/curve_$lang.png" || true
    rm -rf "$home"
    if [ -s "$shots/curve_$lang.png" ]; then echo "$shots/curve_$lang.png"; else shot_failed "curve_$lang.png"; fi
  done
fi

[ $build_status -eq 0 ] || { echo "some targets did not build"; status=1; }
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
fi
exit $status
