// The records a standard FAT reader expects in front of a partition that the card's system
// does without: a DOS 4 style boot sector in place of the parameter sector, and for a whole
// unit a master boot record with its partition table (and extended boot records when the
// unit has more than four partitions).
//
// Boot sector, offsets in bytes:
//   0   EB 3C 90     a jump over the parameter block to the code at 62
//   3   "VM7400  "   OEM name
//   11  BIOS parameter block of DOS 2.0: the partition's own record (13 bytes)
//   24  sectors per track, heads (words), hidden sectors (the sectors before the volume on
//       its disk), 32-bit total sectors (0: the 16-bit field holds it)
//   36  drive 0x80, 0, signature 0x29, serial number, volume label, "FAT12   "
//   62  code: INT 18h (no system on this disk), then halt
//   last two bytes of the sector: 55 AA
// The serial number is made from the label's date and time the way DOS makes one from the
// clock: the high word is (hours << 8 | minutes) + year, the low word
// (month << 8 | day) + (seconds << 8).
#pragma once

#include <cstdint>
#include <vector>

#include "unit/fat_volume.h"
#include "unit/logical_unit.h"
#include "unit/parameter_sector.h"

namespace img {

uint32_t serial_from_label(const VolumeLabel& label);

// The boot sector of the volume `record` into `sector` (bytes_per_sector bytes).
void build_boot_sector(const PartitionRecord& record, const LogicalGeometry& geometry,
                       uint32_t hidden_sectors, const VolumeLabel& label, uint8_t* sector);

// Where each partition lies in a whole-unit disk image of the drive's own geometry (the
// heads and sectors per track the card counts with): cylinder 0 of the disk holds the
// master boot record, and every partition keeps its place on the unit one cylinder
// further on, so it starts at head 0, sector 1 of a cylinder and, being whole cylinders,
// ends at the last head's last sector. A logical partition (more than four: three primary
// ones, then logical ones in an extended partition) has a cylinder of its own in front of
// it for its extended boot record, which moves it and the partitions after it on by one
// more. The disk is the unit's cylinders and those in front: one, or one more for each
// logical partition.
struct DiskLayout {
    std::vector<uint32_t> partition_lba; // first sector of each partition
    std::vector<uint32_t> slot_lba;      // its boot record's sector (0: the MBR, for
                                         // partition 0; itself for a primary one)
    uint32_t cylinders = 0;              // of the disk
    uint32_t total_sectors = 0;
    bool extended = false; // more than four partitions: three primary ones, then logical
};

DiskLayout plan_disk(const std::vector<PartitionRecord>& records, const LogicalGeometry& geometry);

// The master and extended boot records of `layout` into `disk` (512-byte sectors, zero
// where nothing is written); partition `active` (a primary one, -1 for none) is marked as
// the one to start.
void build_partition_tables(const DiskLayout& layout, const std::vector<PartitionRecord>& records,
                            const LogicalGeometry& geometry, uint32_t disk_signature, uint8_t* disk,
                            int active = -1);

// How many of `partitions` are primary ones in the disk's master boot record.
inline size_t primary_partitions(size_t partitions) {
    return partitions > 4 ? 3 : partitions;
}

} // namespace img
