// A FAT12 volume held whole in memory (a partition read from a unit, or an image file),
// and its consistency check: the two FAT copies, the media and reserved entries, every
// chain reached from the directories, the directory entries' clusters and sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "unit/parameter_sector.h"

namespace img {

// 12-bit FAT values.
constexpr uint16_t kFreeCluster = 0x000;
constexpr uint16_t kBadCluster = 0xFF7;
constexpr uint16_t kFirstReservedValue = 0xFF0; // 0xFF0-0xFF6: reserved, never a link
constexpr uint16_t kFirstEndValue = 0xFF8;      // 0xFF8-0xFFF: the end of a chain

// Entry `n` of a FAT that starts at `fat`.
uint16_t fat_entry(const uint8_t* fat, uint32_t n);
void set_fat_entry(uint8_t* fat, uint32_t n, uint16_t value);

struct VolumeLabel {
    bool present = false;
    uint8_t name[11] = {};
    uint16_t time = 0; // directory time word
    uint16_t date = 0; // directory date word
};

// The volume label of a root directory of `entries` entries: the first entry that is a
// label, before the directory's end.
VolumeLabel find_volume_label(const uint8_t* root, uint32_t entries);

struct VolumeReport {
    uint32_t clusters = 0;
    uint32_t free_clusters = 0;
    uint32_t bad_clusters = 0;
    uint32_t files = 0;
    uint32_t directories = 0;
    VolumeLabel label;
    std::vector<std::string> problems;
    // For each problem, whether it is a FAT writer's unfinished work (Problem::unfinished):
    // not a FAT entry 0 or 1 that is not the volume's, nor a bad track's cluster left free.
    std::vector<bool> unfinished;
};

// Examines a volume of the layout `layout` (its record: sector size, cluster size, FAT and
// root sizes; only the record's geometry is used) held in `volume` (total_sectors x
// bytes_per_sector bytes). `bad_clusters` lie on tracks the drive cannot keep data on:
// each must be marked bad.
VolumeReport examine_volume(const uint8_t* volume, const PartitionRecord& layout,
                            const std::vector<uint16_t>& bad_clusters);

// Puts the bytes of one cluster of the data area at `out` (cluster bytes long).
using ClusterReader = std::function<void(uint16_t cluster, uint8_t* out)>;

// The same with only the volume's system area held in `system` (its sectors before the data
// area: boot sector, FATs, root directory); the clusters of the data area the walk needs,
// those of the directories, are read through `read_cluster` as it comes to them. What a
// reader of a large volume holds is then its system area and its directories.
VolumeReport examine_volume(const uint8_t* system, const PartitionRecord& layout,
                            const std::vector<uint16_t>& bad_clusters,
                            const ClusterReader& read_cluster);

// "1984-03-03" and "14:35:42" of directory date and time words.
std::string format_date(uint16_t date);
std::string format_time(uint16_t time);

} // namespace img
