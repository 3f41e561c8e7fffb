#!/usr/bin/env bash
# Runs a web-view benchmark program under a private X display, with its own
# fresh data and cache folders (removed afterwards):
#   bench/support/under-x.sh program [args...]
set -euo pipefail
export WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER-1}
export WEBKIT_DISABLE_COMPOSITING_MODE=${WEBKIT_DISABLE_COMPOSITING_MODE-1}
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data/data" XDG_CACHE_HOME="$data/cache"
xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
