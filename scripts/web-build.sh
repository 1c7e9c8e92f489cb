#!/usr/bin/env bash
# Builds the browser edition's site in build/web/site with Debian's emscripten, and with
# --driver also installs what drives it in a browser (Debian's chromium, playwright-core
# from the npm registry at its pinned version). Used by web.sh, test.sh and benchmark.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" cmake make emscripten >&2
# node and npm: Debian's, unless the machine has its own already.
command -v node >/dev/null && command -v npm >/dev/null || "$root/scripts/install-deps.sh" nodejs npm >&2
export NODE_PATH=/usr/share/nodejs # Debian's acorn, for emscripten's optimizer
cmake --preset web -S "$root" >/dev/null
cmake --build "$root/build/web" -j"$(nproc)" >/dev/null
if [ "${1:-}" = --driver ]; then
    "$root/scripts/install-deps.sh" chromium fonts-dejavu-core >&2
    npm ci --prefix "$root/tests/programs/web" --ignore-scripts --no-audit --no-fund --loglevel=error >&2
fi
