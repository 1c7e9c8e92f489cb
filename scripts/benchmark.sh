#!/usr/bin/env bash
# The benchmark, apart from the tests: vm7400init against the floor with the card's promise
# (vm7400floor --way committed, the reference), the fastest floor and the usual tools on
# 306x8, 612x8 and 1023x8 drives; the same preparation typed and in --batch; then the 1023x8
# drive with 0 to 4000 defective tracks, every ratio from interleaved pairs
# (bench/benchmark.py: --repetitions N, --dir DIR for where the images go, --no-tools,
# --no-defects). Then the browser edition beside the native program on a 1023x8 drive, in
# Debian's headless chromium, as many runs of each (--no-browser leaves it out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
repetitions=7
browser=1
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --no-browser) browser=0 ;;
        --repetitions) repetitions="$2"; args+=("$1" "$2"); shift ;;
        *) args+=("$1") ;;
    esac
    shift
done
scripts/install-deps.sh cmake g++ make nlohmann-json3-dev python3 time e2fsprogs dosfstools mtools >&2
cmake --preset release >/dev/null
cmake --build build/release --target vm7400init vm7400floor -j"$(nproc)" >/dev/null
python3 bench/benchmark.py build/release/vm7400init build/release/vm7400floor "${args[@]}"
if [ "$browser" = 1 ]; then
    echo
    echo "browser edition:"
    scripts/web-build.sh --driver
    node bench/web_benchmark.mjs build/web/site build/release "$repetitions"
fi
