#!/usr/bin/env bash
# Installs what the build, the application and the tests need on Debian 12; with --app, only what
# building and running the application needs. Safe to run again: it installs only what is missing.
set -euo pipefail

app_only=no
[ "${1:-}" = "--app" ] && app_only=yes

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev libssl-dev libicu-dev libhowardhinnant-date-dev nlohmann-json3-dev libbrotli-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-noto-cjk
  nodejs
  bubblewrap socat  # the sandbox Claude Code must have for a night run
)
if [ "$app_only" = no ]; then
  packages+=(
    webkit2gtk-driver
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth dbus-x11 chromium
    python3 sqlite3
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq npm
fi

root=$(cd "$(dirname "$0")/.." && pwd)
# The interface's packages come from the committed lock file; the browser tests' and the test peers'
# (the real Codex and Claude Code) only when the tests are set up.
package_dirs=("$root/ui")
[ "$app_only" = no ] && package_dirs+=("$root/tests/e2e" "$root/tests/peers")
for dir in "${package_dirs[@]}"; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.keldane-lock.sha"
    want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
      echo "$want" > "$stamp"
    fi
  fi
done
