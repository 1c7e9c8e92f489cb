// The volume written at the start of every partition: a FAT volume of the DOS 2.0 kind
// whose first block is this system's parameter sector instead of a boot sector.
//
// Partition layout, in blocks from the partition's first (S = system_sectors):
//   +0          ParameterSector (the same in every partition of the unit)
//   +1          zero (second reserved block)
//   +2          first FAT: F8 FF FF, then zero      \ 32 blocks each
//   +34         second FAT: F8 FF FF, then zero     /
//   +66         root directory: the volume label entry, then zero (256 entries)
//   +S ...      data area, not written
// Every structure lies in the first 256 bytes of its block; every other byte is zero.
// Words are little-endian.
#pragma once

#include <cstdint>

namespace vm7400 {

// The first 13 bytes have the order and meaning of a DOS 2.0 BIOS parameter block.
struct PartitionParams {
    uint8_t bytes_per_sector[2]; // 256 or 512
    uint8_t sectors_per_cluster; // 4 to 32
    uint8_t reserved_sectors[2]; // 2
    uint8_t fat_count;           // 2
    uint8_t root_entries[2];     // 256
    uint8_t total_sectors[2];    // sectors per track x cylinders x heads
    uint8_t media_descriptor;    // 0xF8
    uint8_t sectors_per_fat[2];  // 32
    uint8_t unused[8];
};
static_assert(sizeof(PartitionParams) == 21, "21-byte partition record");

struct ParameterSector {
    uint8_t zero[3];               // offset 0
    uint8_t blanks[8];             // 3: eight spaces
    PartitionParams partitions[8]; // 11: record i at 11 + 21 i
    uint8_t drive_setup[16];       // 179: drive characteristics command and data
    uint8_t start_blocks[10][2];   // 195: each partition's first block
    uint8_t last_partition;        // 215: index of the last partition
};
static_assert(sizeof(ParameterSector) == 216, "parameter sector fields end at offset 216");

struct DirectoryEntry {
    uint8_t name[11];  // the volume label, space-padded
    uint8_t attribute; // 0x08: volume label
    uint8_t reserved[10];
    uint8_t time[2]; // hours << 11 | minutes << 5 | seconds / 2
    uint8_t date[2]; // (year - 1980) << 9 | month << 5 | day
    uint8_t first_cluster[2];
    uint8_t file_size[4];
};
static_assert(sizeof(DirectoryEntry) == 32, "32-byte directory entry");

constexpr int16_t FAT_START = 2;
constexpr int16_t SECOND_FAT_START = 34;
constexpr int16_t ROOT_START = 66;

struct LocalTime;

int16_t init_partition_volume(int16_t partition, const uint8_t* volume_labels, int16_t system_area);
// Both stamps of one reading of the clock, so that a label written across midnight never
// pairs the old day with the new time.
uint16_t dos_date_stamp(const LocalTime& now);
uint16_t dos_time_stamp(const LocalTime& now);
// Whether an unrecovered bad track lies in the partition's system area (its parameter
// sector, FATs or root directory): such a partition cannot be made. Gives the track.
bool system_area_has_bad_track(int16_t partition, int16_t system_area, int16_t* cylinder,
                               int16_t* head);

} // namespace vm7400
