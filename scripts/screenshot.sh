#!/usr/bin/env bash
# Makes the README's picture of the window: Brontal on a virtual X screen (Xvfb)
# with a simulated phone whose storage folder holds a few folders and files.
# Usage: scripts/screenshot.sh [OUTPUT.png]   (default: docs/brontal.png)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$top/docs/brontal.png}")

if [ -z "${BRONTAL_SCREENSHOT_INNER:-}" ]; then
  "$top/scripts/install-deps.sh"
  "$top/scripts/build.sh" "$top/build"
  mkdir -p "$(dirname "$out")"
  export BRONTAL_SCREENSHOT_INNER=1
  exec xvfb-run -a -s "-screen 0 960x660x24" "$0" "$out"
fi

phone=$(mktemp -d)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$phone"
}
trap cleanup EXIT

store="$phone/Brontal"
mkdir -p "$store/Holiday photos" "$store/Music" "$store/Notes" "$store/Videos" "$store/Work/Reports"
head -c 2400000 /dev/zero > "$store/Holiday photos/beach.jpg"
head -c 5300000 /dev/zero > "$store/Music/evening.mp3"
printf 'Shopping list\n' > "$store/Notes/list.txt"
head -c 9100000 /dev/zero > "$store/Videos/birthday.mp4"
head -c 184000 /dev/zero > "$store/Work/Reports/budget.pdf"
printf 'Double-click me\n' > "$store/DoubleClickMe.txt"
head -c 3100000 /dev/zero > "$store/IMG_20231204_153012.JPG"
head -c 7400000 /dev/zero > "$store/Garden walk.mp4"
head -c 73000 /dev/zero > "$store/presentation.odp"
head -c 41000 /dev/zero > "$store/Quarterly report.pdf"
printf 'Hello\n' > "$store/readme.txt"
head -c 1200000 /dev/zero > "$store/scan.png"

export KESTRIX_DEVICE_DIR="$phone" KESTRIX_MODEL="iPhone" KESTRIX_CAPACITY=64000000000
export QT_QPA_PLATFORM=xcb
"$top/build/bin/brontal" &
app_pid=$!
# The phone is noticed at start and its storage folder listed within a second or two.
sleep 4
"$top/build/bin/grab_screen" "$out"
echo "Wrote $out"
