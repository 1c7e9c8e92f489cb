#!/usr/bin/env bash
# Every command block of the README's Common tasks, run as printed, in order, in an empty
# directory, as a newcomer would run them on a fresh machine. The blocks are marked by
# their fence: `sh` is run (bash, stopping at the first failing command); `text` is what
# the `sh` block just before it prints, compared byte for byte; `sh setup` is the build,
# which the test has already: it puts the build's programs on the PATH and names the
# build's nbdkit plugin in `plugin`, as that block does; `sh root` changes the machine
# itself (dpkg -i), and is left to the package test, which installs into a root of its
# own. A block of any other kind there is a fault of the README.
#
# common_tasks_test.sh README BUILD_DIR [PLUGIN]
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)
plugin=${3-}
[[ -z $plugin ]] || plugin=$(realpath "$plugin")
work=$(mktemp -d)
trap 'fusermount3 -u -q "$work"/run/* 2>/dev/null || true; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# The blocks, each into a file of its own: N.KIND.
mkdir "$work/blocks" "$work/run"
awk -v dir="$work/blocks" '
    /^## / { inside = ($0 == "## Common tasks") ; next }
    !inside { next }
    /^```/ && !open { open = 1; n++; kind = substr($0, 4); gsub(/ /, "-", kind);
                      if (kind == "") kind = "unmarked"; file = sprintf("%s/%02d.%s", dir, n, kind);
                      printf "" > file; next }
    /^```$/ && open { open = 0; close(file); next }
    open { print > file }
' "$readme"
blocks=("$work"/blocks/*)
[[ -e ${blocks[0]} ]] || { fail "no command blocks under '## Common tasks' in $readme"; exit 1; }

export PATH="$build:$PATH" plugin
if [[ -n ${VM7400_NBDKIT_PRELOAD-} ]]; then
    # A sanitized plugin needs the sanitizers' runtime loaded first; the client nbdkit
    # runs (--run) starts without it, as it would without the sanitizers.
    nbdkit() {
        local words=() word after_run=
        for word in "$@"; do
            [[ -n $after_run ]] && word="unset LD_PRELOAD; $word"
            after_run=
            [[ $word == --run ]] && after_run=1
            words+=("$word")
        done
        LD_PRELOAD=$VM7400_NBDKIT_PRELOAD ASAN_OPTIONS=detect_leaks=0 command nbdkit "${words[@]}"
    }
    export -f nbdkit
fi
run=0
last_output=
for block in "${blocks[@]}"; do
    name=$(basename "$block")
    case $name in
    *.sh-setup | *.sh-root) ;;
    *.sh)
        if [[ -z $plugin ]] && grep -q '\$plugin' "$block"; then
            echo "skipped, no nbdkit plugin in this build: $(head -n 1 "$block")"
            last_output=
            continue
        fi
        if grep -q 'vm7400img mount' "$block" && [[ ! -e /dev/fuse ]]; then
            echo "skipped, no /dev/fuse here: $(head -n 1 "$block")"
            last_output=
            continue
        fi
        run=$((run + 1))
        if ! (cd "$work/run" && bash -e -o pipefail "$block" >"$work/out" 2>"$work/err"); then
            fail "the block beginning [$(head -n 1 "$block")] failed: $(cat "$work/err")"
            break
        fi
        last_output=$work/out.$name
        cp "$work/out" "$last_output"
        ;;
    *.text)
        if [[ -n $last_output ]]; then
            cmp -s "$block" "$last_output" ||
                fail "the output shown as [$(head -n 1 "$block")] is not what the block before printed:
$(diff "$block" "$last_output")"
        fi
        ;;
    *) fail "a block of Common tasks is marked neither sh, sh setup, sh root nor text: $name" ;;
    esac
done
[[ $run -gt 0 ]] || fail "no sh block of Common tasks was run"
[[ $failures -eq 0 ]] || exit 1
echo "common tasks run as printed: $run blocks"
