#!/usr/bin/env bash
# Installs the Debian packages Corvane builds and tests with, only those missing.
# Idempotent: when everything is present it touches nothing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build make pkg-config git
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libssl-dev openssl
  libboost1.81-dev
  libicu-dev
  libpcre2-dev
  libfmt-dev
  zlib1g-dev
  libexpat1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  ccache
  procps
  desktop-file-utils
)
# The shorts pipeline: media tools, a Japanese subtitle font and its lookup, the
# headless browser of the browser transcriber, and the external transcriber's Python.
PACKAGES+=(ffmpeg fontconfig fonts-noto-cjk chromium python3)
# Chromium above also serves the dashboard's browser test, driven by playwright-core,
# whose exact version and digest tests/browser/package-lock.json pins.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

# Node's package manager only where none is installed (a Node.js from elsewhere brings its own).
command -v npm >/dev/null 2>&1 || missing+=(npm)

install_speech_library() { bash "$(dirname "${BASH_SOURCE[0]}")/speech/install.sh"; }
install_browser_test_modules() {
  local dir
  dir="$(dirname "${BASH_SOURCE[0]}")/../tests/browser"
  if [[ ! -f "$dir/node_modules/playwright-core/package.json" ||
        "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
}
if [[ ${#missing[@]} -eq 0 ]]; then
  install_speech_library
  install_browser_test_modules
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "error: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
install_speech_library
install_browser_test_modules
