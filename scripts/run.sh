#!/usr/bin/env bash
# Installs what is missing, builds, and starts the shell. Arguments are passed
# on to the shell (an https address on the panel host, or a sign-in switch).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh main
exe=build/src/main/brimo-vendra
if [ ! -x "$exe" ]; then
  echo "run.sh: the build has no shell executable yet (build/src/main/brimo-vendra)." >&2
  exit 1
fi
exec "$exe" "$@"
