#!/usr/bin/env bash
# Cold start of brimo-vendra to its main page's load (shared sign-in off, on
# without a record, on with a record: a real hand-off) against a bare GTK +
# WebKitGTK program loading the same page in the same window, inside the
# end-to-end sandbox (loopback fixture service, private X display and keyring):
#   bench/shell/run.sh [runs] [build-dir]      (defaults: 7, build-e2e)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-7}
build=${2:-build-e2e}
cmake --build "$build" --target shell_startup_bench >/dev/null
exec env BRIMO_E2E_CACHE_DIR="$PWD/$build/e2e-cache" \
  tests/e2e/harness/sandbox.sh "$build/bench/shell/shell_startup_bench" "$runs"
