#!/usr/bin/env bash
# Configures and builds into the given folder. Usage: scripts/build.sh BUILD_DIR [cmake options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1; shift
cmake -S "$top" -B "$build" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
