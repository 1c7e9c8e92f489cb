// The parameter sector that the first block of every partition of a prepared unit holds,
// read independently of the program that writes it.
//
//   offset 0    3 zero bytes, then 8 blanks
//   offset 11   8 partition records of 21 bytes; the first 13 bytes of each are a FAT BIOS
//               parameter block of DOS 2.0: bytes per sector, sectors per cluster, reserved
//               sectors, FATs, root entries, total sectors, media, sectors per FAT
//   offset 179  16 bytes: the drive-characteristics command (0xC2 and five bytes) and its
//               ten data bytes as the card was given them (heads - 1 at 9, cylinders - 1
//               at 10 and 11, high byte first)
//   offset 195  10 words: each partition's first block
//   offset 215  the index of the last partition
// Words are little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drive/drive_image.h"

namespace img {

constexpr size_t kRecordsOffset = 11;
constexpr size_t kRecordSize = 21;
constexpr size_t kDriveSetupOffset = 179;
constexpr size_t kStartBlocksOffset = 195;
constexpr size_t kLastPartitionOffset = 215;
constexpr int kMaxPartitions = 8;
constexpr uint8_t kDriveCharacteristicsOpcode = 0xC2;

// One partition's record and first block.
struct PartitionRecord {
    int index = 0;
    uint16_t bytes_per_sector = 0;
    uint8_t sectors_per_cluster = 0;
    uint16_t reserved_sectors = 0;
    uint8_t fat_count = 0;
    uint16_t root_entries = 0;
    uint16_t total_sectors = 0;
    uint8_t media = 0;
    uint16_t sectors_per_fat = 0;
    uint16_t start_block = 0;
    uint8_t raw[kRecordSize] = {};

    uint32_t root_sectors() const {
        return bytes_per_sector == 0
                   ? 0
                   : (uint32_t{root_entries} * 32 + bytes_per_sector - 1) / bytes_per_sector;
    }
    uint32_t fat_start() const { return reserved_sectors; }
    uint32_t root_start() const { return fat_start() + uint32_t{fat_count} * sectors_per_fat; }
    uint32_t data_start() const { return root_start() + root_sectors(); }
    // Whole clusters of the data area (0 when the partition is smaller than its system area).
    uint32_t clusters() const {
        if (sectors_per_cluster == 0 || total_sectors <= data_start())
            return 0;
        return (total_sectors - data_start()) / sectors_per_cluster;
    }
    uint32_t end_block() const { return uint32_t{start_block} + total_sectors; }
};

// One fault found, in one line, and the partitions it concerns (-1: the unit as a whole).
struct Problem {
    int partition = -1;
    int other = -1;
    std::string text;
    // A fault of what the partition holds (its first block, the tracks of its system area,
    // its volume), not of where the unit's layout puts it.
    bool contents = false;
    // A fault of the partition's volume (its first block or its FAT volume), which an
    // import of the partition replaces whole.
    bool volume = false;
    // A state that a FAT writer passes through between two of its writes (FAT copies,
    // chains and directory entries not yet agreeing), which a FAT checker finds and
    // mends; not one of the drive's own marks (its bad clusters, FAT entries 0 and 1).
    bool unfinished = false;
    bool concerns(int index) const { return partition < 0 || partition == index || other == index; }
};

struct UnitLayout {
    bool valid = false;    // block 0 is a parameter sector at all
    std::string not_valid; // why not
    uint8_t drive_setup[16] = {};
    bool setup_valid = false; // a drive-characteristics command the card could have taken
    uint16_t setup_heads = 0;
    uint16_t setup_cylinders = 0;
    int last_partition = 0;
    std::vector<PartitionRecord> partitions;
    // Faults of the records, "partition N: ...", or of the sector as a whole.
    std::vector<Problem> problems;
};

// Reads the sector (`size` bytes, 256 or 512) of a drive of geometry `drive`.
UnitLayout decode_parameter_sector(const uint8_t* sector, size_t size, const sim::Geometry& drive);

// The faults of the records given the unit's logical geometry: each record against the
// drive and the FAT format, and the records against each other. Appends to layout->problems.
void check_records(UnitLayout* layout, uint16_t sector_size, uint32_t cylinder_blocks,
                   uint32_t unit_blocks);

// The faults of one record alone, on a unit of `unit_blocks` blocks (empty when it can be
// read as a FAT volume inside the unit).
std::vector<std::string> record_faults(const PartitionRecord& record, uint16_t sector_size,
                                       uint32_t unit_blocks);

// The drive's geometry as a parameter sector records it: the heads and cylinders of the
// drive characteristics the card was given, and partition 0's bytes per sector; true only
// when they make a drive of exactly `image_bytes` bytes. For an image whose description
// is lost.
bool recorded_geometry(const uint8_t* sector, size_t size, uint64_t image_bytes,
                       sim::Geometry* found);

// A partition's lowest sectors per cluster to highest, in the steps the card's system makes.
bool cluster_size_allowed(uint8_t sectors_per_cluster);

} // namespace img
