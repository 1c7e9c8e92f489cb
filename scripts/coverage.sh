#!/usr/bin/env bash
# Line and branch coverage of the project's code by the whole test suite: builds the
# coverage preset, runs every test in it, and has gcovr sum up each layer's folder.
# Not part of the test command: the counters slow every program down.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh gcovr
jobs="${JOBS:-4}"
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j"$jobs"
find build/coverage -name '*.gcda' -delete
ctest --preset coverage -j"$jobs" || status=$?
mkdir -p build/coverage/report
gcovr --root "$root" --object-directory build/coverage --filter 'src/' \
    --exclude 'src/programs/web/' --exclude-unreachable-branches --exclude-throw-branches \
    --html-details build/coverage/report/index.html --txt build/coverage/report/summary.txt \
    --print-summary
echo "per file: build/coverage/report/summary.txt; pages: build/coverage/report/index.html"
exit "${status:-0}"
