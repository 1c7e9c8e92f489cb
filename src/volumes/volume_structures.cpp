#include "volumes/volume_structures.h"

#include <cstring>

#include "controller/command_execution.h"
#include "controller/controller_ports.h"
#include "controller/drive_characteristics.h"
#include "params/param_table.h"
#include "platform/platform.h"
#include "surface/work_buffers.h"
#include "volumes/partition_plan.h"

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

uint16_t dos_date_stamp() {
    LocalTime now = local_time();
    return static_cast<uint16_t>(((now.year - 1980) << 9) | (now.month << 5) | now.day);
}

uint16_t dos_time_stamp() {
    LocalTime now = local_time();
    return static_cast<uint16_t>((now.hour << 11) | (now.minute << 5) | (now.second / 2));
}

int16_t init_partition_volume(int16_t partition, const uint8_t* volume_labels,
                              int16_t system_area) {
    uint16_t date = dos_date_stamp();
    uint16_t time = dos_time_stamp();
    uint16_t start = partition_table[partition].start_block;

    // Clear the system area.
    std::memset(sector_out_buf, 0, SECTOR_BUFFER_BYTES);
    for (int16_t k = 0; k < system_area; ++k)
        write_block(start, k);

    // Both FATs begin alike: entry 0 holds the media descriptor (0xFF8), entry 1 0xFFF.
    sector_out_buf[0] = MEDIA_DESCRIPTOR;
    sector_out_buf[1] = 0xFF;
    sector_out_buf[2] = 0xFF;
    write_block(start, FAT_START);
    write_block(start, SECOND_FAT_START);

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
