#!/usr/bin/env bash
# Installs what is missing, builds both build directories and runs every test
# (labels unit, js, integration, e2e). Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh main
bash scripts/build.sh e2e
status=0
( cd build && ctest --output-on-failure --no-tests=ignore -j "$(nproc)" -L 'unit|js|integration' ) || status=1
( cd build-e2e && ctest --output-on-failure --no-tests=ignore -j 4 -L e2e ) || status=1
exit $status
