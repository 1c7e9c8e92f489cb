#include "utility/volumes/partition_plan.h"

#include <cstring>

#include "utility/flow/console_dialogue.h"
#include "utility/flow/data_segment.h"
#include "utility/params/param_table.h"
#include "utility/platform.h"
#include "utility/surface/bad_tracks.h"
#include "utility/volumes/unit_notes.h"
#include "utility/volumes/volume_structures.h"

namespace vm7400 {

PartitionEntry partition_table[PARTITION_ROWS];
int16_t system_sectors;

namespace {

constexpr int32_t BLOCK_LIMIT = 65536; // block numbers on disk are 16 bits
constexpr int16_t VOLUME_LABEL_SLOTS = MAX_PARTITIONS;

int32_t sectors_per_cylinder() {
    return int32_t{param_table[HEADS].value} * param_table[SECTORS_PER_TRACK].value;
}

// The most cylinders a partition's 16-bit total-sectors field can describe.
int16_t largest_describable() {
    return static_cast<int16_t>((BLOCK_LIMIT - 1) / sectors_per_cylinder());
}

// Whether a partition starting at this cylinder has its first block and its whole system
// area below block 65,536.
bool system_area_fits(int16_t start_cylinder) {
    return int32_t{start_cylinder} * sectors_per_cylinder() + system_sectors <= BLOCK_LIMIT;
}

// The cylinders from `first` to the top of the unit are in no partition, for `reason`.
void note_unused(int16_t first, int16_t reason) {
    if (first >= param_table[CYLINDERS].value)
        return;
    unit_notes.unused_first = first;
    unit_notes.unused_last = static_cast<int16_t>(param_table[CYLINDERS].value - 1);
    unit_notes.unused_reason = reason;
}

} // namespace

void partition_unit() {
    uint8_t volume_labels[VOLUME_LABEL_SLOTS * LABEL_SLOT];
    std::memset(volume_labels, 0, sizeof volume_labels);
    int16_t max = max_partition_size;
    partition_table[0].cylinder_count = param_table[CYLINDERS].value;
    system_sectors = param_table[SECTOR_SIZE].value == 1 ? 98 : 82;
    reset_unit_notes();
    unit_notes.largest_partition = max;

    con_printf("\033[u\033[K");
    con_printf("Partition for hard disk unit %d", unit_number);
    bool divided = ask_yes_no('y') != 0;
    if (divided) {
        plan_partitions(max, volume_labels);
    } else {
        con_printf("\033[u\033[K");
        con_printf("Volume label : ");
        read_field(volume_labels, LABEL_LENGTH);
    }
    con_printf("\033[u\033[KInitializing........");

    // A partition as large as the maximum loses its last cylinder (the rule of the plan,
    // not a note); none may hold more sectors than its 16-bit total can say.
    int16_t largest = largest_describable();
    for (int16_t i = 0; i <= param_table[LAST_PARTITION].value; ++i) {
        if (partition_table[i].cylinder_count >= max) {
            partition_table[i].cylinder_count = static_cast<int16_t>(max - 1);
            // One partition for the whole unit: what lies past the largest partition is
            // in none.
            if (!divided)
                note_unused(max, UNUSED_ONE_PARTITION);
        }
        if (partition_table[i].cylinder_count > largest) {
            partition_table[i].cylinder_count = largest;
            note_unused(static_cast<int16_t>(partition_table[i].start_cylinder + largest),
                        UNUSED_BLOCK_LIMIT);
        }
    }
    // A partition too small for its own system area is not made: its volume would be
    // written past its end, over the next cylinder (perhaps an alternate track). Only the
    // last can be that small.
    int16_t last = param_table[LAST_PARTITION].value;
    while (last >= 0 &&
           int32_t{partition_table[last].cylinder_count} * sectors_per_cylinder() < system_sectors)
        last = static_cast<int16_t>(last - 1);
    if (last < 0) {
        con_printf("\033[u\033[K\nUnit %d has no room for a partition: a volume needs %d blocks\n",
                   unit_number, system_sectors);
        unit_notes.unused_reason = UNUSED_NONE; // the line above says it of the whole unit
        show_unit_notes();
        return;
    }
    param_table[LAST_PARTITION].value = last;
    // A partition with an unrecovered bad track in its system area is not made either.
    for (int16_t i = 0; i <= last; ++i) {
        int16_t c = 0, h = 0;
        if (system_area_has_bad_track(i, system_sectors, &c, &h)) {
            unit_notes.not_made[unit_notes.not_made_count++] = NotMadePartition{i, c, h};
            continue;
        }
        init_partition_volume(i, volume_labels, system_sectors);
    }
    show_partition_table(last);
    show_unit_notes();
    if (unit_notes.not_made_count == 0)
        return;
    for (int16_t i = 0; i < unit_notes.not_made_count; ++i) {
        const NotMadePartition& p = unit_notes.not_made[i];
        note_partition_not_made(unit_number, p.partition, p.cylinder, p.head);
    }
    con_printf("\nDrive error \n");
    exit_program(2);
}

void plan_partitions(int16_t max_size, uint8_t* labels) {
    int16_t n = param_table[LAST_PARTITION].value;
    int16_t largest = largest_describable();
    for (;;) {
        con_printf("\033[u\033[K");
        con_printf("Partition %d start at cylinder %d ", n, partition_table[n].start_cylinder);
        int16_t offer = max_size > partition_table[n].cylinder_count
                            ? partition_table[n].cylinder_count
                            : max_size;
        if (offer > largest)
            offer = largest;
        int16_t size = prompt_number("partition size ", SMALLEST_PARTITION, offer, offer, 1);
        con_printf("\033[u\033[K");
        con_printf("Volume label for partition %01d : ", n);
        read_field(labels + LABEL_SLOT * n, LABEL_LENGTH);

        partition_table[n].cylinder_count = size;
        int16_t end = static_cast<int16_t>(partition_table[n].start_cylinder + size);
        n = static_cast<int16_t>(n + 1);
        partition_table[n].start_cylinder = end;
        partition_table[n].cylinder_count =
            static_cast<int16_t>(param_table[CYLINDERS].value - end);
        partition_table[n].start_block = static_cast<uint16_t>(
            static_cast<uint16_t>(static_cast<uint16_t>(end) *
                                  static_cast<uint16_t>(param_table[HEADS].value)) *
            static_cast<uint16_t>(param_table[SECTORS_PER_TRACK].value));
        // The plan ends; what is left of the unit is said with the summary, with the
        // reason it holds no partition.
        if (!system_area_fits(end)) {
            note_unused(end, UNUSED_BLOCK_LIMIT);
            break;
        }
        if (n == MAX_PARTITIONS) {
            note_unused(end, UNUSED_EIGHT_PARTITIONS);
            break;
        }
        if (partition_table[n].cylinder_count <= SMALLEST_PARTITION) {
            note_unused(end, UNUSED_TOO_FEW_CYLINDERS);
            break;
        }
    }
    param_table[LAST_PARTITION].value = static_cast<int16_t>(n - 1);
}

void show_partition_table(int16_t last) {
    con_printf("\033[u\033[K\nPARTITION");
    for (int16_t i = 0; i <= last; ++i)
        con_printf("\t%d", i);
    con_printf("\n\t    ");
    for (int16_t i = 0; i <= last; ++i)
        con_printf("________");
    con_printf("\n\nSTART\t");
    for (int16_t i = 0; i <= last; ++i)
        con_printf("\t%d", partition_table[i].start_cylinder);
    con_printf("\nSIZE\t");
    for (int16_t i = 0; i <= last; ++i)
        con_printf("\t%d", partition_table[i].cylinder_count);
    con_printf("\n");
}

void reset_partition_state() {
    std::memset(partition_table, 0, sizeof partition_table);
    system_sectors = 0;
    reset_unit_notes();
}

} // namespace vm7400
