#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet, with
# sudo when not root, and says which it installs.
#
# With no names: what the README's Common tasks use, the build tools (cmake, g++, make,
# nlohmann-json) and the tools for a prepared drive: mtools and dosfstools (fsck.fat) on an
# exported partition, fdisk (sfdisk) for the MBR disk, qemu-utils (qemu-img), nbdkit with
# its plugin header (so that the build makes the nbdkit plugin) and libnbd-bin (nbdcopy)
# for the live view, fuse3 (fusermount3) for vm7400img mount.
set -euo pipefail
if [ $# -eq 0 ]; then
    set -- cmake g++ make pkg-config nlohmann-json3-dev mtools dosfstools fdisk qemu-utils \
        nbdkit nbdkit-plugin-dev libnbd-bin fuse3
    announce=1
fi
missing=()
for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    [ -n "${announce-}" ] && echo "installed already: $*" >&2
    exit 0
fi
echo "installing: ${missing[*]}" >&2
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ -n "${announce-}" ] && echo "installed: ${missing[*]}" >&2
exit 0
