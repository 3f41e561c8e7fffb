#!/usr/bin/env bash
# Runs the web-view framework's benchmarks under a private X display:
#   bench/webview/run.sh [build-dir] [--phase LABEL]   (default: build)
# Prints the cold start of a weft window next to a bare GTK + WebKitGTK
# program, and the invoke round trip over the endpoint and over the message
# channel (bodies of 10 B to 1 MiB, and batches of 100 concurrent calls) next
# to a raw POST of the same body to a second custom scheme answered natively
# with the same bytes. Takes about 30 s. --phase "1 MiB" (a label of the
# table) runs that body size alone, without the cold start: for profiling.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target weft_bench >/dev/null
exec bench/support/under-x.sh "$build/bench/webview/weft_bench" "${@:2}"
