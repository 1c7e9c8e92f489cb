#!/usr/bin/env bash
# Builds the browser edition (Debian's emscripten, xterm.js from the npm registry) and serves
# it on http://127.0.0.1:PORT/ (default 8740) with the cross-origin isolation headers its
# worker's console needs. Ctrl-C stops the server.
#
# scripts/web.sh [PORT]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/web-build.sh"
exec node "$root/src/programs/web/serve.mjs" "$root/build/web/site" "${1:-8740}"
