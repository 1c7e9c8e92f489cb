#!/usr/bin/env bash
# Builds everything and runs every test twice, in the release build and in the
# AddressSanitizer + UndefinedBehaviorSanitizer build, with a bounded fuzzing and
# reliability campaign between them. Installs what the tests need.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh cmake g++ make pkg-config libgtest-dev libvterm-dev nlohmann-json3-dev fdisk strace file \
    mandoc man-db bsdextrautils bash-completion dpkg-dev libxml2-utils lintian \
    mtools dosfstools faketime tmux clang libclang-rt-14-dev clang-format nodejs \
    nbdkit nbdkit-plugin-dev libnbd-bin python3-libnbd fuse3 libfuse3-dev qemu-utils
echo "== formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "== layers"
scripts/check-layers.py
jobs="$(nproc)"
run_suite() {
    echo "== $1 build"
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j"$jobs"
    echo "== $1 tests"
    # In a temporary folder of their own, which they must leave empty whatever a test did.
    local tmp left
    tmp="$(mktemp -d)"
    # As /tmp is: some tests run the programs as another user, who must reach it.
    chmod 1777 "$tmp"
    TMPDIR="$tmp" ctest --preset "$1" -j"$jobs"
    left="$(find "$tmp" -mindepth 1 -maxdepth 2 | sed "s|^$tmp/||")"
    if [[ -n $left ]]; then
        echo "the $1 tests left these in their temporary folder $tmp:" >&2
        echo "$left" >&2
        exit 1
    fi
    rmdir "$tmp"
}
run_suite release
echo "== browser edition, in headless chromium"
scripts/web-build.sh --driver
node tests/programs/web/browser_test.mjs build/web/site build/release build/web/browser-test.png
echo "== fuzzing and reliability campaign, bounded"
scripts/campaign.sh "${VM7400_CI_CAMPAIGN_SECONDS:-90}"
run_suite asan
