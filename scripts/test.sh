#!/usr/bin/env bash
# Builds everything and runs every test twice: in the release build and in the
# AddressSanitizer + UndefinedBehaviorSanitizer build. Installs what the tests need.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh cmake g++ make pkg-config libgtest-dev libvterm-dev \
    mtools dosfstools tmux
jobs="$(nproc)"
for preset in release asan; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$jobs"
    echo "== $preset tests"
    ctest --preset "$preset" -j"$jobs"
done
