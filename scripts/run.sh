#!/usr/bin/env bash
# Sets up, builds and starts the desktop application on the user's display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" default
exec "$root/build/default/keldane" "$@"
