#!/usr/bin/env bash
# Runs the update benchmarks:
#   bench/update/run.sh [build-dir]        (default: build)
# First the chunk decoder against OpenSSL's and GLib's base64 decoders, then,
# under a private X display, a 16 MiB installer sent from a page in 64 KiB
# base64 chunks through the update commands next to a raw POST of the same
# chunks whose native handler decodes and writes them. Takes about 20 s.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target update_bench update_road_bench >/dev/null
"$build/bench/update/update_bench"
echo
exec bench/support/under-x.sh "$build/bench/update/update_road_bench"
