#!/usr/bin/env bash
# Sets up, builds and starts the desktop application on the user's display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --app
"$root/scripts/build.sh" app keldane
exec "$root/build/app/keldane" "$@"
