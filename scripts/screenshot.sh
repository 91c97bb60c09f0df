#!/usr/bin/env bash
# Renders the main window in both languages and the curve window, at the
# window's design size, with the demo device streaming, into
# build/screenshots/: main_zh.png, main_en.png, curve.png.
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

shoot() {
  local lang="$1" out="$2"; shift 2
  rm -f "$out"
  "$BIN" --demo --connect --lang "$lang" --screenshot "$out" --quit-after 2500 "$@"
  if [ ! -s "$out" ]; then
    echo "screenshot.sh: $out was not written" >&2
    exit 1
  fi
  echo "$out"
}

shoot zh "$SHOTS/main_zh.png"
shoot en "$SHOTS/main_en.png" --curve-screenshot "$SHOTS/curve.png"
[ -s "$SHOTS/curve.png" ] && echo "$SHOTS/curve.png"
exit 0
