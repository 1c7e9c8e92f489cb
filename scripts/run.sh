#!/usr/bin/env bash
# Builds vm7400init (release) and starts it on its default simulated machine. Options are
# passed on: scripts/run.sh --drive 1=second.img, for instance. Installs what the README's
# Common tasks use (scripts/install-deps.sh), and builds vm7400img and, where nbdkit's
# header is, the nbdkit plugin beside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake --preset release -S "$root" >/dev/null
targets=(vm7400init vm7400img)
cmake --build "$root/build/release" --target help | grep nbdkit-vm7400-plugin >/dev/null &&
    targets+=(nbdkit-vm7400-plugin)
cmake --build "$root/build/release" --target "${targets[@]}" -j"$(nproc)" >/dev/null
exec "$root/build/release/vm7400init" "$@"
