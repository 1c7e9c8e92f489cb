#!/usr/bin/env bash
# Builds the release and makes its Debian packages in build/packages:
# vm7400init_VERSION_ARCH.deb (the programs), libvm7400sim-dev_VERSION_ARCH.deb (the
# machine model's library for emulators) and, where the build has the nbdkit plugin (nbdkit's
# header, Debian nbdkit-plugin-dev), nbdkit-plugin-vm7400_VERSION_ARCH.deb.
# Install with: sudo dpkg -i build/packages/vm7400init_*.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" cmake g++ make nlohmann-json3-dev dpkg-dev file
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" -j"$(nproc)" >/dev/null
rm -rf "$root/build/packages"
cpack -G DEB --config "$root/build/release/CPackConfig.cmake" -B "$root/build/packages" >/dev/null
rm -rf "$root/build/packages/_CPack_Packages"
ls "$root"/build/packages/*.deb
