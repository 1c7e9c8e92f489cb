# Debian packages by CPack: `cpack -G DEB` in the build directory makes
#   vm7400init_VERSION_ARCH.deb        the programs, manual pages, completion, documents
#   libvm7400sim-dev_VERSION_ARCH.deb  the machine model's library, headers, CMake package
#   nbdkit-plugin-vm7400_VERSION_ARCH.deb  the nbdkit plugin and its manual page (where it
#                                      is built)
# installed under /usr.

set(CPACK_PACKAGE_NAME vm7400init)
set(CPACK_PACKAGE_VENDOR "vm7400init developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VM7400_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with the prefix /usr into a staging DESTDIR, so what the install writes
# of its prefix (the pkg-config file) is /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools development)
if(TARGET nbdkit-vm7400-plugin)
  list(APPEND CPACK_COMPONENTS_ALL nbdkit)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VM7400_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Each package's description: its first line is the summary, the rest the long text.

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vm7400init)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The tools a user reaches for with a prepared drive: mtools and fsck.fat on an exported
# partition, fusermount3 for vm7400img mount, nbdkit for the live view, qemu-img to convert
# the MBR disk.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "mtools, dosfstools, fuse3, nbdkit, qemu-utils")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "prepares the hard disks of a simulated VM7400 controller card
vm7400init formats the drives attached to a VM7400 controller card, verifies
every track with a test pattern, gives bad tracks alternates, divides the
drive into partitions and writes each one's volume structures: a parameter
sector, a 12-bit FAT and a root directory with a volume label. The card, its
8237 DMA channel and its drives are simulated; drives are raw image files.

vm7400img looks into prepared drives and moves their partitions in and out
as standard FAT12 images for mtools, fsck.fat and emulators.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvm7400sim-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SOURCE vm7400init)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "simulated VM7400 disk controller card and 8237 DMA controller (development)
A static C++20 library for emulator authors: the VM7400 card with its
command, data and status phases, the 8237 DMA controller as its data sheet
describes it, the program memory it transfers into and raw drive images.
Found by find_package(vm7400sim) or pkg-config vm7400sim.")

# nbdkit resolves the plugin's nbdkit_* calls when it loads it, so shlibdeps cannot find
# the dependency: the plugin asks for the block size callback of nbdkit 1.30.
set(CPACK_DEBIAN_NBDKIT_PACKAGE_NAME nbdkit-plugin-vm7400)
set(CPACK_DEBIAN_NBDKIT_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_NBDKIT_PACKAGE_DEPENDS "nbdkit (>= 1.30)")
set(CPACK_DEBIAN_NBDKIT_DESCRIPTION
  "nbdkit plugin serving drives prepared for the VM7400 controller card
nbdkit-vm7400-plugin serves a drive image prepared by vm7400init over the
network block device protocol: one partition as a standalone FAT12 volume,
or the whole unit as an MBR disk, the same images that vm7400img export
writes. Reads and writes reach the drive's own blocks as the card places
them, through its alternate tracks, so qemu, qemu-img, nbdcopy and nbdfuse
work on the drive live.")

include(CPack)
