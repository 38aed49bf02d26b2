#!/usr/bin/env bash
# Installs what is missing, builds the window program and starts it. With no serial board
# plugged in it offers the demo, which is the same window on a simulated ESP32.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}

bash scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target orvanta-backup orvanta-backup-demo

shopt -s nullglob
boards=(/dev/ttyUSB* /dev/ttyACM* /dev/cu.usbserial* /dev/cu.SLAB* /dev/cu.wchusbserial*)
if [ ${#boards[@]} -eq 0 ] && [ -t 0 ]; then
  read -r -p "No serial board found. Start the demo with a simulated ESP32 instead? [Y/n] " answer
  case "${answer:-y}" in
    [Yy]*) exec "$BUILD/tools/demo/orvanta-backup-demo" ;;
  esac
fi
exec "$BUILD/src/orvanta-backup"
