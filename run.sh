#!/usr/bin/env bash
# Installs what is missing, builds, and starts Brontal with the simulated phone
# (./run.sh --usb: with a real iPhone on USB).
# The phone's file system is the folder $KESTRIX_DEVICE_DIR (default
# ~/.local/share/kestrix/phone); it is made here when missing, so the phone
# counts as connected. Remove or rename the folder to unplug the phone.
set -euo pipefail
cd "$(dirname "$0")"

# --usb: a real iPhone on USB instead (README, "Real phones").
usb=
[ "${1:-}" = "--usb" ] && { usb=--usb; shift; }

scripts/install-deps.sh $usb
scripts/build.sh --quiet build

if [ -n "$usb" ]; then
  export KESTRIX_BACKEND=usb
  pgrep -x usbmuxd >/dev/null || echo "usbmuxd is not running yet: it starts when an iPhone is plugged in (or: sudo systemctl start usbmuxd)." >&2
else
  export KESTRIX_DEVICE_DIR=${KESTRIX_DEVICE_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/kestrix/phone}
  mkdir -p "$KESTRIX_DEVICE_DIR"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Brontal needs a desktop display and none is set; without one, run it on a virtual screen: xvfb-run -a build/bin/brontal" >&2
  exit 1
fi
exec build/bin/brontal "$@"
