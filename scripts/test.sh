#!/usr/bin/env bash
# Installs what is missing, builds both build directories and runs every test
# (labels unit, js, integration, e2e). Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh main
bash scripts/build.sh e2e

logs=$(mktemp -d)
status=0
( cd build && ctest --output-on-failure --no-tests=ignore -j "$(nproc)" -L 'unit|js|integration' ) \
  2>&1 | tee "$logs/main.log" || status=1
( cd build-e2e && ctest --output-on-failure --no-tests=ignore -j 4 -L e2e ) \
  2>&1 | tee "$logs/e2e.log" || status=1

# One closing line over both runs.
passed=0; failed=0
for log in "$logs"/*.log; do
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  fi
done
[ "$failed" -eq 0 ] || status=1
echo "tests: $passed passed, $failed failed"
exit $status
