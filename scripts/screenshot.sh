#!/usr/bin/env bash
# Makes the README's screenshots under a private Xvfb server:
#   docs/window.png               the window as it starts (orvanta-backup, captured from the screen)
#   docs/backup-in-progress.png   the demo window during a backup of its simulated ESP32
# Needs xvfb and imagemagick (scripts/install-deps.sh installs them). BUILD selects the build dir.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
SCREEN_W=1280
SCREEN_H=1024

mkdir -p docs
bash scripts/install-deps.sh --screenshots
cmake -S . -B "$BUILD" -G Ninja >/dev/null
targets=(orvanta-backup)
if [ -z "${ONLY_WINDOW:-}" ]; then targets+=(orvanta-screenshots); fi
cmake --build "$BUILD" --target "${targets[@]}"

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 "${SCREEN_W}x${SCREEN_H}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf /tmp/orvanta-screenshots
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
export DISPLAY=":$display"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# A throw-away home, so the pictures show a neutral backup root and the demo's half-finished
# backup stays out of the user's folders.
shot_home=/tmp/orvanta-screenshots/home
rm -rf /tmp/orvanta-screenshots
mkdir -p "$shot_home"
export HOME="$shot_home" XDG_RUNTIME_DIR=/tmp/orvanta-screenshots
chmod 700 /tmp/orvanta-screenshots

# Without a window manager the window sits exactly where it centres itself.
"$BUILD/src/orvanta-backup" >/dev/null 2>&1 &
app_pid=$!
sleep 3
x=$((SCREEN_W / 2 - 600 / 2))
y=$((SCREEN_H / 2 - 800 / 2))
import -window root -crop "600x800+$x+$y" +repage docs/window.png
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
echo "wrote docs/window.png"

if [ -z "${ONLY_WINDOW:-}" ]; then
  "$BUILD/tools/demo/orvanta-screenshots" docs/backup-in-progress.png
  echo "wrote docs/backup-in-progress.png"
fi
