// `vm7400img import DRIVE --all DISK.img`: an MBR disk image as `export DRIVE --all` writes
// it (unit/boot_records.h), after an emulator or a FAT tool used it, back into the unit.
//
// The disk must be the unit's: its size, and every byte outside the partitions what export
// writes there (the master and extended boot records and the zeros around them), but for
// the marks of the partition to start and the disk signature, which the drive does not
// keep. Each partition goes through the checks of `import DRIVE PART` (image_transfer.h),
// all of them before the first write, and then in its order, one partition after another.
#pragma once

#include <string>

#include "unit/prepared_unit.h"

namespace img {

int import_unit(PreparedUnit& unit, const std::string& in_path);

} // namespace img
