#!/usr/bin/env bash
# Installs what is missing, on Debian or Ubuntu; through sudo when not root. Safe to run again.
#   (no option)     what building and running the window and the CLI need (run.sh)
#   --test          adds the test, sanitizer and fuzzing tools, the desktop-file validators and
#                   ser2net (the RFC 2217 server the remote-port tests run)
#   --package       adds what building the Debian package needs (dpkg-shlibdeps)
#   --screenshots   adds the X server and ImageMagick for the README's screenshots
set -euo pipefail

# The compiler, the build tools and Qt (QtNetwork, for remote ports, is in qt6-base-dev); zlib for the demo's simulated ESP32; a font that has the
# window's warning sign and check marks.
packages=(
  g++ cmake ninja-build make pkg-config
  qt6-base-dev qt6-serialport-dev libgl-dev zlib1g-dev
  fonts-dejavu-core
)
for option in "$@"; do
  case "$option" in
    --test) packages+=(python3 xvfb xauth clang libclang-rt-14-dev clang-format desktop-file-utils appstream
      ser2net) ;;
    --package) packages+=(dpkg-dev file) ;;
    --screenshots) packages+=(xvfb xauth imagemagick) ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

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
