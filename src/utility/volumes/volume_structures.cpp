#include "utility/volumes/volume_structures.h"

#include <cstring>

#include "utility/controller/command_execution.h"
#include "utility/controller/controller_ports.h"
#include "utility/controller/drive_characteristics.h"
#include "utility/params/param_table.h"
#include "utility/platform.h"
#include "utility/surface/bad_tracks.h"
#include "utility/surface/track_verification.h"
#include "utility/surface/work_buffers.h"
#include "utility/volumes/partition_plan.h"

namespace vm7400 {

namespace {

constexpr uint8_t MEDIA_DESCRIPTOR = 0xF8;
constexpr uint8_t VOLUME_LABEL_ATTRIBUTE = 0x08;
constexpr uint16_t RESERVED_SECTORS = 2;
constexpr uint8_t FAT_COUNT = 2;
constexpr uint16_t ROOT_ENTRIES = 256;
constexpr uint16_t SECTORS_PER_FAT = 32;

void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// One block from sector_out_buf to block `start + k` of the partition (16-bit sum).
int16_t write_block(uint16_t start, int16_t k) {
    uint16_t block = static_cast<uint16_t>(start + k);
    fill_command_block(OP_WRITE, block, 1, 0);
    return run_command(sector_in_buf, sector_out_buf, -1);
}

void build_parameter_sector() {
    ParameterSector sector{};
    std::memset(sector.blanks, ' ', sizeof sector.blanks);
    int16_t last = param_table[LAST_PARTITION].value;
    for (int16_t i = 0; i <= last; ++i) {
        PartitionParams& record = sector.partitions[i];
        put16(record.bytes_per_sector, static_cast<uint16_t>(256 * param_table[SECTOR_SIZE].value));
        record.sectors_per_cluster = static_cast<uint8_t>(4 * param_table[CLUSTER_SIZE].value);
        put16(record.reserved_sectors, RESERVED_SECTORS);
        record.fat_count = FAT_COUNT;
        put16(record.root_entries, ROOT_ENTRIES);
        uint16_t total =
            static_cast<uint16_t>(static_cast<uint16_t>(param_table[SECTORS_PER_TRACK].value *
                                                        partition_table[i].cylinder_count) *
                                  param_table[HEADS].value);
        put16(record.total_sectors, total);
        record.media_descriptor = MEDIA_DESCRIPTOR;
        put16(record.sectors_per_fat, SECTORS_PER_FAT);
        put16(sector.start_blocks[i], partition_table[i].start_block);
    }
    std::memcpy(sector.drive_setup, drive_setup_copy, sizeof sector.drive_setup);
    sector.last_partition = static_cast<uint8_t>(last);
    std::memset(sector_out_buf, 0, SECTOR_BUFFER_BYTES);
    std::memcpy(sector_out_buf, &sector, sizeof sector);
}

} // namespace

uint16_t dos_date_stamp(const LocalTime& now) {
    return static_cast<uint16_t>(((now.year - 1980) << 9) | (now.month << 5) | now.day);
}

uint16_t dos_time_stamp(const LocalTime& now) {
    return static_cast<uint16_t>((now.hour << 11) | (now.minute << 5) | (now.second / 2));
}

namespace {

// A partition's blocks: the first, and how many (32-bit, before any 16-bit field).
int32_t partition_blocks(int16_t partition) {
    return int32_t{partition_table[partition].cylinder_count} * param_table[HEADS].value *
           param_table[SECTORS_PER_TRACK].value;
}

// Calls mark(cluster) for every cluster of the partition's data area that touches an
// unrecovered bad track; returns whether any does.
template <typename Mark>
bool for_each_bad_cluster(int16_t partition, int16_t system_area, Mark mark) {
    int32_t start = partition_table[partition].start_block;
    int32_t total = partition_blocks(partition);
    int32_t per_cluster = 4 * param_table[CLUSTER_SIZE].value;
    int32_t clusters = (total - system_area) / per_cluster;
    bool any = false;
    for (const BadTrack* b = unrecovered_list; b != nullptr; b = next_bad_track(b)) {
        int32_t first = track_block_address(b->cylinder, b->head) - start;
        for (int32_t k = 0; k < param_table[SECTORS_PER_TRACK].value; ++k) {
            int32_t block = first + k;
            if (block < system_area || block >= total)
                continue;
            int32_t index = (block - system_area) / per_cluster;
            if (index >= clusters)
                continue; // the tail past the last whole cluster holds nothing
            mark(static_cast<uint16_t>(2 + index));
            any = true;
        }
    }
    return any;
}

// FAT block `f` of the partition in sector_out_buf: the media and reserved entries in
// block 0, 0xFF7 (bad cluster) for every cluster on an unrecovered bad track, zero else.
// Returns whether the block holds anything but zeros and the first entries.
bool build_fat_block(int16_t partition, int16_t system_area, int16_t f) {
    std::memset(sector_out_buf, 0, SECTOR_BUFFER_BYTES);
    if (f == 0) {
        // Entry 0 holds the media descriptor (0xFF8), entry 1 0xFFF.
        sector_out_buf[0] = MEDIA_DESCRIPTOR;
        sector_out_buf[1] = 0xFF;
        sector_out_buf[2] = 0xFF;
    }
    int32_t bytes = 256 * param_table[SECTOR_SIZE].value;
    int32_t low = int32_t{f} * bytes, high = low + bytes;
    bool marked = false;
    for_each_bad_cluster(partition, system_area, [&](uint16_t cluster) {
        // 12-bit entries, two in three bytes: an even entry takes a byte and the low half
        // of the next, an odd one the high half of a byte and the next byte.
        int32_t at = int32_t{cluster} * 3 / 2;
        bool odd = (cluster & 1) != 0;
        uint8_t first_or = odd ? 0x70 : 0xF7, first_keep = odd ? 0x0F : 0x00;
        uint8_t second_or = odd ? 0xFF : 0x0F, second_keep = odd ? 0x00 : 0xF0;
        if (at >= low && at < high) {
            uint8_t& byte = sector_out_buf[at - low];
            byte = static_cast<uint8_t>((byte & first_keep) | first_or);
            marked = true;
        }
        if (at + 1 >= low && at + 1 < high) {
            uint8_t& byte = sector_out_buf[at + 1 - low];
            byte = static_cast<uint8_t>((byte & second_keep) | second_or);
            marked = true;
        }
    });
    return marked;
}

} // namespace

bool system_area_has_bad_track(int16_t partition, int16_t system_area, int16_t* cylinder,
                               int16_t* head) {
    int32_t start = partition_table[partition].start_block;
    int32_t per_track = param_table[SECTORS_PER_TRACK].value;
    for (const BadTrack* b = unrecovered_list; b != nullptr; b = next_bad_track(b)) {
        int32_t first = track_block_address(b->cylinder, b->head) - start;
        if (first < system_area && first + per_track > 0) {
            *cylinder = b->cylinder;
            *head = b->head;
            return true;
        }
    }
    return false;
}

int16_t init_partition_volume(int16_t partition, const uint8_t* volume_labels,
                              int16_t system_area) {
    LocalTime now = local_time();
    uint16_t date = dos_date_stamp(now);
    uint16_t time = dos_time_stamp(now);
    uint16_t start = partition_table[partition].start_block;

    // Clear the system area.
    std::memset(sector_out_buf, 0, SECTOR_BUFFER_BYTES);
    for (int16_t k = 0; k < system_area; ++k)
        write_block(start, k);

    // Both FATs alike: the first block always, the others where a bad cluster is marked.
    for (int16_t f = 0; f < SECTORS_PER_FAT; ++f) {
        if (!build_fat_block(partition, system_area, f) && f != 0)
            continue;
        write_block(start, static_cast<int16_t>(FAT_START + f));
        write_block(start, static_cast<int16_t>(SECOND_FAT_START + f));
    }

    build_parameter_sector();
    write_block(start, 0);

    DirectoryEntry label{};
    std::memcpy(label.name, volume_labels + LABEL_SLOT * partition, sizeof label.name);
    label.attribute = VOLUME_LABEL_ATTRIBUTE;
    put16(label.time, time);
    put16(label.date, date);
    std::memset(sector_out_buf, 0, SECTOR_BUFFER_BYTES);
    std::memcpy(sector_out_buf, &label, sizeof label);
    return write_block(start, ROOT_START);
}

} // namespace vm7400
