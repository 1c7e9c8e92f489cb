#!/usr/bin/env bash
# Builds vm7400init (release) and starts it on its default simulated machine. Options are
# passed on: scripts/run.sh --drive 1=second.img, for instance.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" cmake g++ make nlohmann-json3-dev
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target vm7400init -j"$(nproc)" >/dev/null
exec "$root/build/release/vm7400init" "$@"
