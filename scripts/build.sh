#!/usr/bin/env bash
# Configures and builds into the given folder.
# Usage: scripts/build.sh [--quiet] BUILD_DIR [cmake options...]
#   --quiet  says nothing when everything is up to date; shows the steps that did
#            work when something was built, and the whole output when the build fails
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
quiet=
[ "${1:-}" = "--quiet" ] && { quiet=1; shift; }
build=$1; shift

if [ -z "$quiet" ]; then
  cmake -S "$top" -B "$build" "$@" >/dev/null
  cmake --build "$build" --parallel "$(nproc)"
  exit 0
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$top" -B "$build" "$@" && cmake --build "$build" --parallel "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "The build in $build failed." >&2
  exit 1
fi
# Lines of targets that were only checked say nothing; the rest is work that was done.
grep -vE '^(-- |\[ *[0-9]+%\] (Built target|Automatic (MOC|UIC|RCC) for target)|make(\[[0-9]+\])?: (Entering|Leaving) directory|Consolidate compiler generated dependencies)' "$log" || true
