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
export WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER-1}
export WEBKIT_DISABLE_COMPOSITING_MODE=${WEBKIT_DISABLE_COMPOSITING_MODE-1}
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data/data" XDG_CACHE_HOME="$data/cache"
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$build/bench/update/update_road_bench"
