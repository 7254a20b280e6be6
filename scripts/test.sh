#!/usr/bin/env bash
# Sets up, builds and runs every test suite; fails when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${KELDANE_PRESET:-ci}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$preset"

status=0
# Native unit, fixture and black-box tests (window tests run under their own X server). Most of
# their time is waiting on child processes and real tools, so a small machine runs at least four.
cores=$(nproc)
ctest --preset "$preset" --parallel "$(( cores < 4 ? 4 : cores ))" || status=1

if [ -f "$root/ui/package.json" ]; then
  # build.sh has just built the interface the browser tests load.
  (cd "$root/ui" && npm run test:unit --silent) || status=1
  (cd "$root/ui" && npm run test:browser --silent) || status=1
fi
if [ -f "$root/tests/e2e/package.json" ]; then
  # Each window test file has its own X server, home and tools; most of their time is waiting on
  # the real tools, so a machine with cores to spare runs two files at once.
  at_once=1
  if [ "$(nproc)" -ge 6 ]; then at_once=2; fi
  (cd "$root/tests/e2e" && KELDANE_BUILD_DIR="$root/build/$preset" KELDANE_WINDOW_TESTS_AT_ONCE=$at_once npm test --silent) || status=1
fi
exit $status
