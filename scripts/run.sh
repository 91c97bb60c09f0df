#!/usr/bin/env bash
# Starts Tarvi on its built-in demo device and opens it.
# Without a display it runs under a virtual one (Xvfb), lets the demo data
# flow for a few seconds and saves the window as build/screenshots/run.png.
# Usage: scripts/run.sh [build-dir]
set -euo pipefail

BUILD="${1:-build}"
BIN="$BUILD/tarvi"
if [ ! -x "$BIN" ]; then
  echo "run.sh: $BIN not found; build first (make build)" >&2
  exit 1
fi

args=(--demo --connect)

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$BIN" "${args[@]}"
fi

SHOTS="$BUILD/screenshots"
mkdir -p "$SHOTS"
OUT="$SHOTS/run.png"
rm -f "$OUT"
echo "No display found: running Tarvi under a virtual display (Xvfb) for a few seconds; screenshot in $OUT"
export QT_QPA_PLATFORM=xcb
xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$BIN" "${args[@]}" --screenshot "$OUT" --quit-after 4000
if [ ! -s "$OUT" ]; then
  echo "run.sh: no screenshot was written" >&2
  exit 1
fi
echo "Screenshot written: $OUT"
