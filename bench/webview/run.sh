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
export WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER-1}
export WEBKIT_DISABLE_COMPOSITING_MODE=${WEBKIT_DISABLE_COMPOSITING_MODE-1}
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data/data" XDG_CACHE_HOME="$data/cache"
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$build/bench/webview/weft_bench" "${@:2}"
