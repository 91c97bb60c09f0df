#!/usr/bin/env bash
# Installs the Debian packages a target needs, only those that are missing.
# Usage: scripts/deps.sh [base|windows|all]
set -euo pipefail

base=(cmake ninja-build g++ make pkg-config qt6-base-dev nlohmann-json3-dev libkissfft-dev libfftw3-dev
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      clang libclang-rt-14-dev socat python3-serial ser2net
      xvfb xauth fonts-wqy-microhei fonts-symbola
      desktop-file-utils appstream dpkg-dev)
windows=(mingw-w64 wine wine64 fonts-wine fonts-liberation googletest qt6-base-dev-tools dpkg-dev xvfb)

case "${1:-base}" in
  base) want=("${base[@]}") ;;
  windows) want=("${base[@]}" "${windows[@]}") ;;
  all) want=("${base[@]}" "${windows[@]}") ;;
  *) echo "usage: $0 [base|windows|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
