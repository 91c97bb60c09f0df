#!/usr/bin/env bash
# Renders the main window in both languages and the curve window, at the
# window's design size, with the demo device streaming, into
# build/screenshots/: main_zh.png, main_en.png, main_{zh,en}_760x520.png,
# main_{zh,en}_1920x1080.png, curve.png (three channels
# from the demo device); then curve windows fed with synthetic frames:
# curve_3ch.png, curve_16ch.png, and curve_zoomed.png (a drag zoom while the
# frames keep streaming); and the demo device's three channels with their
# capture stamps: curve_time.png (against time), curve_xy.png (sine against
# cosine) and curve_fft.png (the sine's spectrum); the same three from
# the demo's binary frames ("binary on"), read with the layout of
# examples/curve_binary.json: curve_binary_time.png, curve_binary_xy.png,
# curve_binary_fft.png; modbus.png, a decoded Modbus RTU session; and
# link_monitor.png, a link monitor decoding a Modbus exchange that a peer
# plays into two pseudo-terminals (requests on A, answers on B); and
# tabs.png, one window with three tabs.
# Uses Qt's offscreen platform (no display needed); the CJK font comes from
# fonts-wqy-microhei (scripts/deps.sh).
# Usage: scripts/screenshot.sh [build-dir]
set -euo pipefail

BUILD="${1:-build}"
BIN="$BUILD/tarvi"
if [ ! -x "$BIN" ]; then
  echo "screenshot.sh: $BIN not found; build first (make build)" >&2
  exit 1
fi
SHOTS="$BUILD/screenshots"
mkdir -p "$SHOTS"
export QT_QPA_PLATFORM=offscreen

if ! fc-list :lang=zh 2>/dev/null | grep -q .; then
  echo "screenshot.sh: no Chinese font installed (fonts-wqy-microhei); Chinese texts would show as boxes" >&2
fi

# Each main window shot gets a settings folder of its own: the window
# remembers its size and options, and one shot must not set up the next.
shoot() {
  local lang="$1" out="$2"; shift 2
  rm -f "$out"
  local shot_home
  shot_home="$(mktemp -d)"
  TARVI_HOME="$shot_home" "$BIN" --demo --connect --lang "$lang" --screenshot "$out" --quit-after 2500 "$@"
  rm -rf "$shot_home"
  if [ ! -s "$out" ]; then
    echo "screenshot.sh: $out was not written" >&2
    exit 1
  fi
  echo "$out"
}

shoot zh "$SHOTS/main_zh.png"
shoot en "$SHOTS/main_en.png" --curve-screenshot "$SHOTS/curve.png"
# The smallest window and a full HD one, in both languages.
for size in 760x520 1920x1080; do
  for lang in zh en; do
    shoot "$lang" "$SHOTS/main_${lang}_${size}.png" --window-size "$size"
  done
done
[ -s "$SHOTS/curve.png" ] && echo "$SHOTS/curve.png"

# A decoded Modbus RTU session with the demo device as slave 1: frames cut
# by t3.5, hex dump, stamps with the time since the frame before, requests
# paired with their responses, an exception, a damaged request that goes
# unanswered (a time-out) and the status line under the view.
modbus_shot() {
  local out="$SHOTS/modbus.png"
  rm -f "$out"
  local shot_home
  shot_home="$(mktemp -d)"
  mkdir -p "$shot_home/config"
  cat >"$shot_home/config/settings.json" <<'JSON'
{
  "language": "en",
  "session": {
    "recvHex": true,
    "timestamps": true,
    "sendHex": true,
    "framing": "gap:3.5c",
    "modbusDecode": true,
    "frameDelta": true,
    "hexRowBytes": 16
  }
}
JSON
  # "stream off" first (as hex: sending is in hex), then the requests.
  TARVI_HOME="$shot_home" "$BIN" --demo --connect --lang en --window-size 1280x760 \
    --send "73 74 72 65 61 6D 20 6F 66 66 0D 0A" \
    --send "01 03 00 00 00 04 44 09" \
    --send "01 06 00 02 00 2A A9 D5" \
    --send "01 03 00 02 00 01 25 CA" \
    --send "01 03 00 14 00 02 84 0F" \
    --send "01 03 00 00 00 04 44 0A" \
    --send "01 06 00 03 01 F4 79 DD" \
    --screenshot "$out" --quit-after 4500
  rm -rf "$shot_home"
  if [ ! -s "$out" ]; then
    echo "screenshot.sh: $out was not written" >&2
    exit 1
  fi
  echo "$out"
}
modbus_shot

# Three tabs in one window: the demo device in front, and two more ports --
# the two ends of one socat link, so both connect (without socat they stay
# closed, with their red lamps).
tabs_shot() {
  local out="$SHOTS/tabs.png"
  rm -f "$out"
  local shot_home socat_pid="" a="/dev/ttyUSB0" b="/dev/ttyUSB1"
  shot_home="$(mktemp -d)"
  if command -v socat >/dev/null 2>&1; then
    socat pty,raw,echo=0,link="$shot_home/portA" pty,raw,echo=0,link="$shot_home/portB" &
    socat_pid=$!
    for _ in $(seq 50); do
      [ -e "$shot_home/portA" ] && [ -e "$shot_home/portB" ] && break
      sleep 0.1
    done
    if [ -e "$shot_home/portA" ] && [ -e "$shot_home/portB" ]; then
      a="$(readlink -f "$shot_home/portA")"
      b="$(readlink -f "$shot_home/portB")"
    fi
  fi
  TARVI_HOME="$shot_home" "$BIN" --demo --connect --lang en --window-size 1280x760 \
    --extra-tab "$a" --extra-tab "$b" --screenshot "$out" --quit-after 2500
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null
  rm -rf "$shot_home"
  if [ ! -s "$out" ]; then
    echo "screenshot.sh: $out was not written" >&2
    exit 1
  fi
  echo "$out"
}
# The link monitor's page: its own settings folder, no main window.
monitor_shot() {
  local out="$SHOTS/link_monitor.png"
  rm -f "$out"
  local shot_home
  shot_home="$(mktemp -d)"
  TARVI_HOME="$shot_home" TARVI_TEMP="$shot_home" "$BIN" --lang en --monitor-sample "$out"
  rm -rf "$shot_home"
  if [ ! -s "$out" ]; then
    echo "screenshot.sh: $out was not written" >&2
    exit 1
  fi
  echo "$out"
}
monitor_shot
tabs_shot

# The synthetic windows get a settings folder of their own, so no
# curve_protocol.json of a real run is read or replaced.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
rm -f "$SHOTS/curve_3ch.png" "$SHOTS/curve_16ch.png" "$SHOTS/curve_zoomed.png" \
  "$SHOTS/curve_time.png" "$SHOTS/curve_xy.png" "$SHOTS/curve_fft.png"
TARVI_HOME="$home" "$BIN" --lang en \
  --curve-sample "3=$SHOTS/curve_3ch.png" \
  --curve-sample "16=$SHOTS/curve_16ch.png" \
  --curve-sample "3z=$SHOTS/curve_zoomed.png" \
  --curve-sample "time=$SHOTS/curve_time.png" \
  --curve-sample "xy=$SHOTS/curve_xy.png" \
  --curve-sample "spectrum=$SHOTS/curve_fft.png"
# The binary views: the curve window is set up from the example settings
# file, as a user who copied it to config/curve_protocol.json would have it.
binary_home="$(mktemp -d)"
trap 'rm -rf "$home" "$binary_home"' EXIT
mkdir -p "$binary_home/config"
cp "$(dirname "$0")/../examples/curve_binary.json" "$binary_home/config/curve_protocol.json"
rm -f "$SHOTS/curve_binary_time.png" "$SHOTS/curve_binary_xy.png" "$SHOTS/curve_binary_fft.png"
TARVI_HOME="$binary_home" "$BIN" --lang en \
  --curve-sample "binary-time=$SHOTS/curve_binary_time.png" \
  --curve-sample "binary-xy=$SHOTS/curve_binary_xy.png" \
  --curve-sample "binary-spectrum=$SHOTS/curve_binary_fft.png"
for f in curve_3ch.png curve_16ch.png curve_zoomed.png curve_time.png curve_xy.png curve_fft.png \
  curve_binary_time.png curve_binary_xy.png curve_binary_fft.png; do
  if [ ! -s "$SHOTS/$f" ]; then
    echo "screenshot.sh: $SHOTS/$f was not written" >&2
    exit 1
  fi
  echo "$SHOTS/$f"
done
exit 0
