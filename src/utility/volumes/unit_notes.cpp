#include "utility/volumes/unit_notes.h"

#include "utility/platform.h"
#include "utility/surface/bad_tracks.h"

namespace vm7400 {

UnitNotes unit_notes;

namespace {

void show_unused_reason() {
    switch (unit_notes.unused_reason) {
    case UNUSED_ONE_PARTITION:
        con_printf("a partition holds at most %d cylinders\n"
                   "Answer y to 'Partition for hard disk unit' to divide the unit\n",
                   unit_notes.largest_partition);
        break;
    case UNUSED_BLOCK_LIMIT:
        con_printf("a volume there would pass block 65535\n");
        break;
    case UNUSED_EIGHT_PARTITIONS:
        con_printf("a unit holds at most 8 partitions\n");
        break;
    default:
        con_printf("a plan ends when 10 or fewer are left\n");
        break;
    }
}

} // namespace

void show_unit_notes() {
    if (recovered_count == 1)
        con_printf("1 bad track is served by an alternate\n");
    else if (recovered_count != 0)
        con_printf("%d bad tracks are served by alternates\n", recovered_count);
    if (unrecovered_count == 1)
        con_printf("1 bad track is not recovered: no data is kept on it\n");
    else if (unrecovered_count != 0)
        con_printf("%d bad tracks are not recovered: no data is kept on them\n", unrecovered_count);
    for (int16_t i = 0; i < unit_notes.not_made_count; ++i)
        con_printf("Partition %d is not made: cylinder %d, head %d in its system area is bad\n",
                   unit_notes.not_made[i].partition, unit_notes.not_made[i].cylinder,
                   unit_notes.not_made[i].head);
    if (unit_notes.unused_reason == UNUSED_NONE)
        return;
    if (unit_notes.unused_first == unit_notes.unused_last)
        con_printf("Cylinder %d is not used: ", unit_notes.unused_first);
    else
        con_printf("Cylinders %d to %d are not used: ", unit_notes.unused_first,
                   unit_notes.unused_last);
    show_unused_reason();
}

void reset_unit_notes() {
    unit_notes = UnitNotes{};
}

} // namespace vm7400
