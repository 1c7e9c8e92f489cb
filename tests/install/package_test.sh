#!/usr/bin/env bash
# Builds the Debian packages with CPack from the build directory, checks their metadata and
# contents, runs lintian on them (when it is installed: the test command installs it), then
# installs the program's package with dpkg -i into a root of its own (whose
# package database is this machine's, so the computed dependencies must be satisfied),
# runs it from there, and removes it with dpkg -r.
#
# With the nbdkit plugin built (its directory below /usr as PLUGIN_DIR), its own package
# too, which depends on nbdkit and puts the plugin where nbdkit finds it by its name.
#
# package_test.sh BUILD_DIR [PLUGIN_DIR]
set -euo pipefail
build=$1
plugin_dir=${2-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
arch=$(dpkg --print-architecture)
tools=$work/out/vm7400init_1.0.0_${arch}.deb
development=$work/out/libvm7400sim-dev_1.0.0_${arch}.deb
[[ -f $tools && -f $development ]] || { ls "$work/out" >&2; fail "package files"; exit 1; }

field() { dpkg-deb -f "$1" "$2"; }
expect_eq "Package" "vm7400init" "$(field "$tools" Package)"
expect_eq "Version" "1.0.0" "$(field "$tools" Version)"
expect_eq "Section" "utils" "$(field "$tools" Section)"
expect_eq "Architecture" "$arch" "$(field "$tools" Architecture)"
[[ $(field "$tools" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "Maintainer is not 'Name <address>': $(field "$tools" Maintainer)"
description=$(field "$tools" Description)
expect_eq "summary" "prepares the hard disks of a simulated VM7400 controller card" \
    "$(head -n 1 <<<"$description")"
[[ $(wc -l <<<"$description") -gt 3 ]] || fail "no long description: [$description]"
depends=$(field "$tools" Depends)
for library in libc6 libstdc++6 libfuse3-3; do
    [[ $depends == *"$library ("* ]] || fail "Depends computed by shlibdeps lacks $library: [$depends]"
done
expect_eq "Suggests" "mtools, dosfstools, nbdkit, qemu-utils" "$(field "$tools" Suggests)"
# The mount's helper for users who may not mount.
expect_eq "Recommends" "fuse3" "$(field "$tools" Recommends)"
dpkg-deb -I "$tools" >/dev/null || fail "dpkg-deb -I"

contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_eq "the program's package" "./usr/bin/vm7400img
./usr/bin/vm7400init
./usr/share/bash-completion/completions/vm7400img
./usr/share/bash-completion/completions/vm7400init
./usr/share/doc/vm7400init/README.md
./usr/share/doc/vm7400init/changelog.gz
./usr/share/doc/vm7400init/copyright
./usr/share/lintian/overrides/vm7400init
./usr/share/man/man1/vm7400img.1.gz
./usr/share/man/man1/vm7400init.1.gz" "$(contents "$tools")"
expect_eq "the library's package" "./usr/include/vm7400sim/drive/drive_files.h
./usr/include/vm7400sim/drive/drive_image.h
./usr/include/vm7400sim/drive/track_store.h
./usr/include/vm7400sim/files/file_identity.h
./usr/include/vm7400sim/files/file_rules.h
./usr/include/vm7400sim/machine/dma8237.h
./usr/include/vm7400sim/machine/keyboard.h
./usr/include/vm7400sim/machine/machine.h
./usr/include/vm7400sim/machine/program_memory.h
./usr/include/vm7400sim/machine/vm7400_card.h
./usr/lib/$multiarch/cmake/vm7400sim/vm7400simConfig.cmake
./usr/lib/$multiarch/cmake/vm7400sim/vm7400simConfigVersion.cmake
./usr/lib/$multiarch/cmake/vm7400sim/vm7400simTargets-BUILDTYPE.cmake
./usr/lib/$multiarch/cmake/vm7400sim/vm7400simTargets.cmake
./usr/lib/$multiarch/libvm7400drive.a
./usr/lib/$multiarch/libvm7400files.a
./usr/lib/$multiarch/libvm7400sim.a
./usr/lib/$multiarch/pkgconfig/vm7400sim.pc
./usr/share/doc/libvm7400sim-dev/changelog.gz
./usr/share/doc/libvm7400sim-dev/copyright" \
    "$(contents "$development" | sed 's|Targets-[a-z]*\.cmake|Targets-BUILDTYPE.cmake|')"
expect_eq "libvm7400sim-dev Section" "libdevel" "$(field "$development" Section)"
expect_eq "libvm7400sim-dev Source" "vm7400init" "$(field "$development" Source)"

# The documents as Debian has them: the changelog parses and names this version, the
# pkg-config file gives the paths under the package's /usr.
unpacked=$work/unpacked
dpkg-deb -x "$tools" "$unpacked"
dpkg-deb -x "$development" "$unpacked"
changelog=$(gzip -dc "$unpacked/usr/share/doc/vm7400init/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1)
expect_eq "the changelog's version" "1.0.0" "$changelog"
expect_eq "the package's pkg-config --cflags" "-I/usr/include/vm7400sim" \
    "$(PKG_CONFIG_PATH=$unpacked/usr/lib/$multiarch/pkgconfig pkg-config --cflags vm7400sim | sed "s/ *$//")"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    "$unpacked/usr/share/doc/vm7400init/copyright" || fail "the copyright file is not in Debian's format"

plugin_package=$work/out/nbdkit-plugin-vm7400_1.0.0_${arch}.deb
judged=("$tools" "$development")
[[ -z $plugin_dir ]] || judged+=("$plugin_package")

# lintian, as Debian judges a package: no error and no warning. Its temporary files (it
# leaves some of its index files behind) go into the work folder, removed at the end.
if command -v lintian >/dev/null; then
    mkdir "$work/lintian-tmp"
    report=$(TMPDIR=$work/lintian-tmp lintian --allow-root --fail-on error,warning "${judged[@]}" 2>&1) ||
        fail "lintian: $report"
    [[ $report != *"E: "* && $report != *"W: "* ]] || fail "lintian: $report"
else
    echo "lintian is not installed: the packages were not judged by it" >&2
fi

if [[ -n $plugin_dir ]]; then
    [[ -f $plugin_package ]] || { ls "$work/out" >&2; fail "the plugin's package file"; exit 1; }
    expect_eq "the plugin's Section" "admin" "$(field "$plugin_package" Section)"
    depends=$(field "$plugin_package" Depends)
    [[ $depends == *"nbdkit (>= 1.30)"* ]] || fail "the plugin's package does not depend on nbdkit: [$depends]"
    [[ $depends == *"libstdc++6 ("* ]] || fail "Depends computed by shlibdeps lacks libstdc++6: [$depends]"
    expect_eq "the plugin's package" "./usr/$plugin_dir/nbdkit-vm7400-plugin.so
./usr/share/doc/nbdkit-plugin-vm7400/changelog.gz
./usr/share/doc/nbdkit-plugin-vm7400/copyright
./usr/share/man/man1/nbdkit-vm7400-plugin.1.gz" "$(contents "$plugin_package")"
else
    [[ ! -e $plugin_package ]] || fail "a plugin package from a build without the plugin"
fi

# dpkg -i and dpkg -r, in a root of the test's own.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
dpkg_in_root() { dpkg --root="$root" --force-not-root --log=/dev/null "$@"; }
dpkg_in_root -i "$tools" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
expect_eq "installed status" "install ok installed" \
    "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' vm7400init)"
expect_eq "the installed program" "vm7400init 1.0.0 (2026-12-21)" "$("$root/usr/bin/vm7400init" --version)"
if [[ -n $plugin_dir ]]; then
    dpkg_in_root -i "$plugin_package" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i the plugin"; }
    # nbdkit finds the plugin by its name in the plugin directory it was built with.
    [[ $(nbdkit --dump-config | sed -n 's/^plugindir=//p') == "/usr/$plugin_dir" ]] ||
        fail "nbdkit's plugin directory is not /usr/$plugin_dir"
    [[ $(run_nbdkit "$root/usr/$plugin_dir/nbdkit-vm7400-plugin.so" --version) == *"vm7400 1.0.0"* ]] ||
        fail "nbdkit does not load the packaged plugin"
    dpkg_in_root -r nbdkit-plugin-vm7400 >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r the plugin"; }
fi
dpkg_in_root -r vm7400init >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
left=$(find "$root/usr" -type f 2>/dev/null || true)
expect_eq "files left after dpkg -r" "" "$left"

[[ $failures -eq 0 ]] || exit 1
echo "packages: $(basename "$tools") $(basename "$development")${plugin_dir:+ $(basename "$plugin_package")}"
