#!/usr/bin/env bash
# Installs playwright-core for the page test into this folder (never a browser: the test uses
# Debian's chromium). Quiet when it is already there; does nothing without npm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$here/node_modules/playwright-core/package.json" ] && exit 0
command -v npm >/dev/null || { echo "browser setup: npm not found, the page test will skip" >&2; exit 0; }
cd "$here"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 300 npm ci --no-audit --no-fund --loglevel=error >/dev/null
