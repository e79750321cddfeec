#!/usr/bin/env bash
# Installs the browser transcriber's speech library, exactly as package-lock.json
# pins it (versions and integrity digests), with install scripts off, into
# <build folder>/speech (BUILD_DIR, default "build"). Idempotent: nothing happens
# when that folder already holds this lock's installation.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
target="$build/speech"

if [[ -d "$target/node_modules" ]] && cmp -s "$here/package-lock.json" "$target/package-lock.json" \
   && cmp -s "$here/package.json" "$target/package.json"; then
  touch "$target/package-lock.json"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "error: npm is needed to install the speech library into $target" >&2
  exit 1
fi
echo "Installing the speech library into $target"
mkdir -p "$target"
cp "$here/package.json" "$here/package-lock.json" "$target/"
(cd "$target" && npm ci --ignore-scripts --omit=optional --no-audit --no-fund --loglevel=error)
