#!/usr/bin/env bash
# Installs the build into an empty temporary prefix and uses it from there, as a user or
# an emulator author would: the programs, the manual pages with their examples, bash
# completion through bash-completion's own loader, and the machine model's CMake package
# and pkg-config file with the example program built against them.
#
# With the nbdkit plugin built, its directory below the prefix as PLUGIN_DIR: the plugin is
# installed there with its manual page, and nbdkit loads it from there and serves a drive.
#
# install_test.sh BUILD_DIR SOURCE_DIR [PLUGIN_DIR]
set -euo pipefail
build=$1
source_dir=$2
plugin_dir=${3-}
work=$(mktemp -d)
trap 'tmux -L "vm7400-completion-$$" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
prefix=$work/prefix
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

cmake --install "$build" --prefix "$prefix" >/dev/null

# Everything lands where a Debian tool has it, and nothing else is installed: the library
# in the architecture's directory, the manual pages and the changelog compressed.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected_files="bin/vm7400img
bin/vm7400init
include/vm7400sim/drive/drive_files.h
include/vm7400sim/drive/drive_image.h
include/vm7400sim/drive/track_store.h
include/vm7400sim/files/file_identity.h
include/vm7400sim/files/file_rules.h
include/vm7400sim/machine/dma8237.h
include/vm7400sim/machine/keyboard.h
include/vm7400sim/machine/machine.h
include/vm7400sim/machine/program_memory.h
include/vm7400sim/machine/vm7400_card.h
lib/$multiarch/cmake/vm7400sim/vm7400simConfig.cmake
lib/$multiarch/cmake/vm7400sim/vm7400simConfigVersion.cmake
lib/$multiarch/cmake/vm7400sim/vm7400simTargets-BUILDTYPE.cmake
lib/$multiarch/cmake/vm7400sim/vm7400simTargets.cmake
lib/$multiarch/libvm7400drive.a
lib/$multiarch/libvm7400files.a
lib/$multiarch/libvm7400sim.a
lib/$multiarch/pkgconfig/vm7400sim.pc
share/bash-completion/completions/vm7400img
share/bash-completion/completions/vm7400init
share/doc/libvm7400sim-dev/changelog.gz
share/doc/libvm7400sim-dev/copyright
share/doc/vm7400init/README.md
share/doc/vm7400init/changelog.gz
share/doc/vm7400init/copyright
share/lintian/overrides/vm7400init
share/man/man1/vm7400img.1.gz
share/man/man1/vm7400init.1.gz"
if [[ -n $plugin_dir ]]; then
    expected_files=$(LC_ALL=C sort <<<"$expected_files
$plugin_dir/nbdkit-vm7400-plugin.so
share/doc/nbdkit-plugin-vm7400/changelog.gz
share/doc/nbdkit-plugin-vm7400/copyright
share/man/man1/nbdkit-vm7400-plugin.1.gz")
fi
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' |
    sed 's|vm7400simTargets-[a-z]*\.cmake|vm7400simTargets-BUILDTYPE.cmake|' | LC_ALL=C sort)
expect_eq "installed files" "$expected_files" "$installed"
grep -rl "$source_dir\|$build" "$prefix/lib/$multiarch/cmake" "$prefix/lib/$multiarch/pkgconfig" &&
    fail "the package files name the source or build tree"

# The programs run from the prefix.
expect_eq "vm7400init --version" "vm7400init 1.0.0 (2026-12-21)" "$("$prefix/bin/vm7400init" --version)"
expect_eq "vm7400img --version" "vm7400img 1.0.0 (2026-12-21)" "$("$prefix/bin/vm7400img" -V)"

# man -l renders both pages; the scripted preparation of EXAMPLES works as printed.
for page in vm7400init vm7400img; do
    text=$(MANWIDTH=80 man -l -P cat "$prefix/share/man/man1/$page.1.gz" 2>&1) ||
        fail "man -l $page.1.gz: $text"
    [[ $text == *"EXIT STATUS"* && $text == *EXAMPLES* ]] || fail "man -l $page.1 lacks its sections"
done
example=$(MANWIDTH=80 man -l -P cat "$prefix/share/man/man1/vm7400init.1.gz" 2>/dev/null | col -bx |
    sed -n '/^ *\$ printf/,/vm7400init --drive/p' | sed 's/^ *\$ //; s/^ *//')
[[ $example == *"--geometry 0=612x4"* ]] || fail "no scripted example in vm7400init(1): [$example]"
mkdir "$work/run"
(cd "$work/run" && PATH="$prefix/bin:$PATH" sh -c "$example" >screen.txt 2>errors.txt) ||
    fail "the scripted example of vm7400init(1) ended with $?: $(cat "$work/run/errors.txt")"
grep -q 'Please boot the system.' "$work/run/screen.txt" || fail "the example did not end normally"
grep -qx 'cylinders 612' "$work/run/d612.img.drive" || fail "the example's drive is not 612 cylinders"
"$prefix/bin/vm7400img" check "$work/run/d612.img" >/dev/null || fail "vm7400img check of the example's drive"
"$prefix/bin/vm7400img" export "$work/run/d612.img" 0 "$work/run/part0.img" 2>/dev/null
expect_eq "mdir of the example's partition" "DATA" \
    "$(mlabel -s -i "$work/run/part0.img" :: | sed 's/^ Volume label is //; s/ *$//')"

# The batch example of EXAMPLES, as printed: the same drive in one command, two partitions.
batch_example=$(MANWIDTH=80 man -l -P cat "$prefix/share/man/man1/vm7400init.1.gz" 2>/dev/null |
    col -bx | sed -n '/^ *\$ vm7400init --batch/,/--partitions/p' | sed 's/^ *\$ //; s/^ *//')
[[ $batch_example == *"--partitions 0=300:SYSTEM,:DATA"* ]] ||
    fail "no batch example in vm7400init(1): [$batch_example]"
mkdir "$work/batch"
(cd "$work/batch" && PATH="$prefix/bin:$PATH" sh -c "$batch_example" >report.txt 2>errors.txt) ||
    fail "the batch example of vm7400init(1) ended with $?: $(cat "$work/batch/errors.txt")"
grep -qx "  partition 1: start 300, size 312, label 'DATA'" "$work/batch/report.txt" ||
    fail "the batch example's report: $(cat "$work/batch/report.txt")"
"$prefix/bin/vm7400img" check "$work/batch/d612.img" >/dev/null || fail "vm7400img check of the batch example's drive"

# nbdkit loads the installed plugin by its path and serves the example's partition 0: what
# nbdcopy copies out is what export wrote.
if [[ -n $plugin_dir ]]; then
    plugin=$prefix/$plugin_dir/nbdkit-vm7400-plugin.so
    [[ $(run_nbdkit "$plugin" --dump-plugin) == *"name=vm7400"* ]] || fail "nbdkit --dump-plugin"
    (cd "$work/run" && run_nbdkit -U - "$plugin" d612.img partition=0 \
        --run 'unset LD_PRELOAD; nbdcopy "$uri" served0.img') || fail "nbdkit serving the example's drive"
    cmp -s "$work/run/part0.img" "$work/run/served0.img" || fail "the served partition is not export's"
    text=$(MANWIDTH=80 man -l -P cat "$prefix/share/man/man1/nbdkit-vm7400-plugin.1.gz" 2>&1) ||
        fail "man -l nbdkit-vm7400-plugin.1: $text"
    [[ $text == *PARAMETERS* && $text == *EXAMPLES* ]] || fail "nbdkit-vm7400-plugin.1 lacks its sections"
    # nbdkit finds a plugin by its short name only in its own directory: the README names
    # the path an install to a prefix puts it in.
    grep -qF "PREFIX/$plugin_dir/nbdkit-vm7400-plugin.so" "$source_dir/README.md" ||
        fail "the README does not name the installed plugin's path, PREFIX/$plugin_dir/nbdkit-vm7400-plugin.so"
fi

# Completion as an interactive bash gives it (the screen drops trailing blanks, so a
# completed word's closing blank does not show): bash-completion finds the installed files
# through XDG_DATA_DIRS, readline splits at '=' as it does for a user.
cat >"$work/bashrc" <<RC
source /usr/share/bash-completion/bash_completion
PS1='$ '
PATH="$prefix/bin:\$PATH"
cd "$work/run"
RC
socket="vm7400-completion-$$"
tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 40 \
    "env -i HOME=$work TERM=xterm XDG_DATA_DIRS=$prefix/share:/usr/share bash --rcfile $work/bashrc --noprofile -i"
screen() { tmux -L "$socket" capture-pane -p | sed '/^$/d'; }
wait_for_prompt() { # a clear screen with the bare prompt, waited for up to 20 s
    local tries
    for tries in $(seq 200); do
        [[ $(screen) == '$' ]] && return 0
        sleep 0.1
    done
    fail "no prompt in the completion shell: [$(screen)]"
}
check_completion() { # typed, expected to appear on the screen (waited for up to 20 s)[, not to]
    local tries shown
    tmux -L "$socket" send-keys "$1" Tab Tab
    for tries in $(seq 200); do
        shown=$(screen)
        [[ $shown == *"$2"* ]] && break
        sleep 0.1
    done
    [[ $shown == *"$2"* ]] || fail "completion of [$1]: expected [$2] on the screen: [$shown]"
    [[ -z ${3-} || $shown != *"$3"* ]] || fail "completion of [$1]: [$3] on the screen: [$shown]"
    tmux -L "$socket" send-keys C-u C-l
    wait_for_prompt
}
wait_for_prompt
check_completion 'vm7400init --sect' '$ vm7400init --sector-size'
check_completion 'vm7400init --sector-size 0=' '256  512'
check_completion 'vm7400init --sector-size=3=5' '$ vm7400init --sector-size=3=512'
check_completion 'vm7400init --drive ' '0=  1=  2=  3=  4=  5=  6=  7='
check_completion 'vm7400init --drive 1=d612.i' '$ vm7400init --drive 1=d612.img'
check_completion 'vm7400init --trace d612.t' '$ vm7400init --trace d612.trace'
# The batch options and the parameter form's names.
check_completion 'vm7400init --one-p' '$ vm7400init --one-partition'
check_completion 'vm7400init --batch --parameter 0=cl' '$ vm7400init --batch --parameter 0=cluster-size='
check_completion 'vm7400init --batch --dry' '$ vm7400init --batch --dry-run'
check_completion 'vm7400img ex' '$ vm7400img export'
check_completion 'vm7400img mo' '$ vm7400img mount'
check_completion 'vm7400img export d612.img --a' '$ vm7400img export d612.img --all'
check_completion 'vm7400img export d612.img --all --ac' '$ vm7400img export d612.img --all --active'
check_completion 'vm7400img info d612.img --geo' '$ vm7400img info d612.img --geometry'
check_completion 'vm7400img info --sector-size 25' '$ vm7400img info --sector-size 256'
check_completion 'vm7400img import d612.img 0 part' '$ vm7400img import d612.img 0 part0.img'
# A drive is its image, not its description; its partitions are those the drive has.
check_completion 'vm7400img info d612.' 'd612.img    d612.trace' 'd612.img.drive'
check_completion 'vm7400img check d612.img ' '$ vm7400img check d612.img 0'
# The file commands: a partition and its colon, then the path; put's last word too.
check_completion 'vm7400img mkd' '$ vm7400img mkdir'
check_completion 'vm7400img ls d612.img 0 --j' '$ vm7400img ls d612.img 0 --json'
check_completion 'vm7400img get d612.img ' '0:'
check_completion 'vm7400img put d612.img part0.img ' 'part0.img'
touch "$work/run/blank.img"
check_completion 'vm7400img export blank.img 0' '$ vm7400img export blank.img 0' 'blank.img 0 '

# The machine model, for emulators: the example builds with find_package against the
# prefix, and by hand with pkg-config, and both print the card's trace.
expected_trace="cdb=C2 00 00 00 03 00 out=01 01 00 07 01 31 80 00 00 00 status=00
cdb=08 00 00 00 01 00 dma-in=512 status=00"
cmake -S "$source_dir/examples/attach_drive" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="${CXX:-c++}" >/dev/null
cmake --build "$work/example" >/dev/null
expect_eq "the example built with find_package" "$expected_trace" \
    "$("$work/example/attach_drive" "$work/example/drive.img" 2>/dev/null)"
pc_path=$prefix/lib/$multiarch/pkgconfig
PKG_CONFIG_PATH=$pc_path pkg-config --exists vm7400sim || fail "pkg-config finds no vm7400sim"
# The paths as Debian's own .pc files give them: ${prefix}/include, the prefix installed to.
expect_eq "pkg-config --cflags" "-I$prefix/include/vm7400sim" \
    "$(PKG_CONFIG_PATH=$pc_path pkg-config --cflags vm7400sim | sed "s/ *$//")"
libs=$(PKG_CONFIG_PATH=$pc_path pkg-config --libs vm7400sim)
[[ $libs == "-L$prefix/lib/$multiarch -lvm7400sim "* ]] || fail "pkg-config --libs: [$libs]"
grep -qx 'includedir=${prefix}/include/vm7400sim' "$pc_path/vm7400sim.pc" ||
    fail "the .pc file does not give includedir relative to its prefix: $(cat "$pc_path/vm7400sim.pc")"
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++20 -o "$work/by-hand" "$source_dir/examples/attach_drive/attach_drive.cpp" \
    $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs vm7400sim)
expect_eq "the example built with pkg-config" "$expected_trace" \
    "$("$work/by-hand" "$work/by-hand.img" 2>/dev/null)"

[[ $failures -eq 0 ]] || exit 1
echo "installed and used from $prefix"
