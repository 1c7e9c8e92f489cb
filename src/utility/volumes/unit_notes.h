// What a unit did not get, said below its summary, each on a line of its own and only
// when it is so, in this order:
//   N bad tracks are served by alternates          when any track got an alternate
//   N bad tracks are not recovered: ...            when any got none
//   Partition P is not made: ...                   for every such partition, in order
//   Cylinders A to B are not used: REASON          when the plan left cylinders out
//   Answer y to 'Partition for hard disk unit'...  when they are left because the unit was
//                                                  not divided
// Each line fits the 80 columns of the screen.
// The counts of bad tracks come from the verification (bad_tracks.h); the plan fills
// `unit_notes` as it goes.
#pragma once

#include <cstdint>

#include "utility/volumes/partition_plan.h"

namespace vm7400 {

// Why the cylinders at the top of the unit are in no partition.
enum UnusedReason : int16_t {
    UNUSED_NONE = 0,
    UNUSED_ONE_PARTITION,     // one partition, and the unit is larger than a partition may be
    UNUSED_BLOCK_LIMIT,       // a volume there would pass the 16-bit block numbers
    UNUSED_EIGHT_PARTITIONS,  // the plan ended at the eighth partition
    UNUSED_TOO_FEW_CYLINDERS, // the plan ends when 10 cylinders or fewer are left
};

// A partition whose system area has a bad track without an alternate: nothing of it is
// written.
struct NotMadePartition {
    int16_t partition;
    int16_t cylinder; // the first such track
    int16_t head;
};

struct UnitNotes {
    int16_t not_made_count;
    NotMadePartition not_made[MAX_PARTITIONS];
    int16_t unused_first; // cylinders unused_first to unused_last are in no partition
    int16_t unused_last;
    int16_t unused_reason;     // an UnusedReason; UNUSED_NONE: no such cylinders
    int16_t largest_partition; // the maximum partition size, for UNUSED_ONE_PARTITION
};

// This unit's plan, from the start of partition_unit to the next unit's.
extern UnitNotes unit_notes;

// Prints every note that applies, each on a line of its own.
void show_unit_notes();

void reset_unit_notes();

} // namespace vm7400
