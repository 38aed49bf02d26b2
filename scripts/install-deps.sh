#!/usr/bin/env bash
# Installs what building and testing need, on Debian or Ubuntu. Only packages that are missing
# are installed; through sudo when not root. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  qt6-base-dev qt6-serialport-dev libgl-dev zlib1g-dev
  xvfb xauth fonts-dejavu-core
  clang libclang-rt-14-dev
)

# Screenshots for the README also need ImageMagick's import.
if [ "${1:-}" = "--screenshots" ]; then
  packages+=(imagemagick)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches the flasher stub package; a Node.js that ships its own npm counts.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
