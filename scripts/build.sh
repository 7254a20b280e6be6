#!/usr/bin/env bash
# Builds the interface (when present) and the native code with the given preset: every target, or
# only the targets named after the preset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
shift || true
targets=()
for target in "$@"; do targets+=(--target "$target"); done
if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npm run build --silent)
fi
cmake --preset "$preset" -S "$root" >/dev/null
cmake --build --preset "$preset" --parallel "$(nproc)" "${targets[@]}"
