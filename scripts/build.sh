#!/usr/bin/env bash
# Configures and builds one build directory.
#   scripts/build.sh            -> build/      (production settings)
#   scripts/build.sh e2e        -> build-e2e/  (loopback test settings)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-main}
case "$kind" in
  main) dir=build; extra=() ;;
  e2e)  dir=build-e2e; extra=(-C cmake/e2e-settings.cmake) ;;
  *) echo "usage: scripts/build.sh [main|e2e]" >&2; exit 2 ;;
esac
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"
