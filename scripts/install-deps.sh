#!/usr/bin/env bash
# Installs the Debian packages that Brontal's build and tests need, when missing.
#   --usb    also the usbmuxd service, which real phones need at run time
#   --tests  also what only the tests use: a FUSE file system written in Python
set -euo pipefail

packages=(build-essential cmake pkg-config qt6-base-dev libglib2.0-dev shared-mime-info adwaita-icon-theme xvfb xauth
          libimobiledevice-dev libplist-dev libusbmuxd-dev)
[ "${1:-}" = "--usb" ] && packages+=(usbmuxd)
[ "${1:-}" = "--tests" ] && packages+=(python3-fusepy)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Brontal needs these Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
