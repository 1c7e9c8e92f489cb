// `vm7400img mount DRIVE DIR`: the drive's views (unit/unit_view.h) as files of a FUSE
// file system at DIR, p0.img to pN.img and, for 512-byte sectors, disk.img, served by a
// process of their own until `fusermount3 -u DIR`.
//
// The files are served through libfuse's low-level interface, one request at a time;
// libfuse mounts through fusermount3 (fuse3) where the caller may not mount, as for any
// FUSE file system, so no privilege is needed. Every file is opened for direct I/O: each
// read and write reaches the view as the program made it, and a write is on the drive (or
// refused) when it returns. A write request is kept or refused whole; the kernel sends a
// write(2) of up to 1 MiB as one request, and a larger one in parts of up to 1 MiB, one
// after the other, so a refused part ends such a write short after the parts before it.
// DIR is a directory, neither one of the drive's files nor one that holds them.
#pragma once

#include <string>

#include "unit/prepared_unit.h"

namespace img {

// Checks the drive as `check` does, mounts DIR and leaves a server behind. Returns the
// exit status (0 once DIR is mounted).
int mount_drive(std::unique_ptr<PreparedUnit> unit, const std::string& dir);

} // namespace img
