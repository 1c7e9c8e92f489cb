#!/usr/bin/env bash
# The benchmark, apart from the tests: vm7400init against the floor and against the usual
# tools on 306x8, 612x8 and 1023x8 drives. Options go to bench/benchmark.py
# (--repetitions N, --dir DIR for where the images go). Then the browser edition beside the
# native program on a 1023x8 drive, in Debian's headless chromium.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh cmake g++ make nlohmann-json3-dev python3 time e2fsprogs dosfstools mtools >&2
cmake --preset release >/dev/null
cmake --build build/release --target vm7400init vm7400floor -j"$(nproc)" >/dev/null
python3 bench/benchmark.py build/release/vm7400init build/release/vm7400floor "$@"
echo
echo "browser edition:"
scripts/web-build.sh --driver
node bench/web_benchmark.mjs build/web/site build/release
