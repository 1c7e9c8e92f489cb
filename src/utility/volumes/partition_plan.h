// The last stage of a unit: the partition dialogue, the size limits, the volume writes of
// every partition and the PARTITION / START / SIZE summary.
#pragma once

#include <cstdint>

namespace vm7400 {

struct PartitionEntry {
    int16_t start_cylinder;
    int16_t cylinder_count;
    uint16_t start_block; // start_cylinder x heads x sectors per track, 16 bits
};

constexpr int16_t PARTITION_ROWS = 10; // eight partitions and the remainder after them
constexpr int16_t MAX_PARTITIONS = 8;
constexpr int16_t LABEL_SLOT = 20;
constexpr int16_t LABEL_LENGTH = 11;
constexpr int16_t SMALLEST_PARTITION = 10; // cylinders

extern PartitionEntry partition_table[PARTITION_ROWS];
// Blocks of the system area at the start of each partition: 82 with 512-byte sectors, 98
// with 256-byte sectors.
extern int16_t system_sectors;

void partition_unit();
void plan_partitions(int16_t max_size, uint8_t* labels);
void show_partition_table(int16_t last);
// What the unit did not get is said below the summary: utility/volumes/unit_notes.h.

void reset_partition_state();

} // namespace vm7400
