#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh             normal build in build/
#   ./test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh --tests

if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  scripts/build.sh "$build" -DBRONTAL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  build=build
  scripts/build.sh "$build"
fi

cd "$build"
ctest --output-on-failure --parallel "$(nproc)"
