/*
 * Lays out a whole-unit disk image and fills in its boot records, all in memory and little-endian.
 * plan_disk comes first and turns the partition records into sector addresses;
 * build_partition_tables then needs that layout with the same records in the same order, because
 * it pairs them by index. build_boot_sector stands apart: it makes the first sector of one volume
 * and takes the hidden sector count from its caller. The builders write straight into the caller's
 * buffer without knowing its size, so it must be large enough beforehand.
 */
#include "unit/boot_records.h"

#include <algorithm>
#include <cstring>

namespace img {

namespace {

void put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
}

constexpr uint8_t kCode[] = {0xCD, 0x18, 0xF4, 0xEB, 0xFD}; // INT 18h; HLT; JMP $-1
constexpr uint8_t kFat12Type = 0x01;                        // FAT12, under 32 MiB
constexpr uint8_t kExtendedType = 0x05;
constexpr size_t kTableOffset = 446;
constexpr size_t kSectorBytes = 512;

// Cylinder, head and sector of an LBA in the three bytes of a partition entry; an address
// past cylinder 1023 is given as the largest one, as for every large disk.
void put_chs(uint8_t* at, uint32_t lba, const LogicalGeometry& g) {
    // Heads and sectors per track must not be zero, as both divide. With 4 heads of 17 sectors,
    // LBA 100 is cylinder 1 (100 / 68), head 1 (5 % 4), sector 16 (15 + 1, since sectors count
    // from 1).
    uint32_t per_track = g.sectors_per_track, heads = g.heads;
    uint32_t cylinder = lba / (heads * per_track);
    uint32_t head = (lba / per_track) % heads;
    uint32_t sector = lba % per_track + 1;
    if (cylinder > 1023) {
        cylinder = 1023;
        head = heads - 1;
        sector = per_track;
    }
    at[0] = static_cast<uint8_t>(head);
    // The sector takes six bits, and cylinder bits 8 and 9 go above it. Cylinder 600 (0x258) puts
    // 0x80 here and 0x58 in the next byte.
    at[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    at[2] = static_cast<uint8_t>(cylinder);
}

void put_entry(uint8_t* record, int slot, uint8_t type, uint32_t first, uint32_t count,
               uint32_t relative_to, const LogicalGeometry& g, bool active = false) {
    uint8_t* entry = record + kTableOffset + 16 * static_cast<size_t>(slot);
    entry[0] = active ? 0x80 : 0x00; // the one the boot code starts
    put_chs(entry + 1, first, g);
    entry[4] = type;
    // The end address is inclusive, so count must be at least 1.
    put_chs(entry + 5, first + count - 1, g);
    // Only this start is relative; the two CHS addresses stay absolute on the disk even in an
    // extended boot record.
    put32(entry + 8, first - relative_to);
    put32(entry + 12, count);
}

void put_signature(uint8_t* sector, size_t size) {
    sector[size - 2] = 0x55;
    sector[size - 1] = 0xAA;
}

} // namespace

uint32_t serial_from_label(const VolumeLabel& label) {
    if (!label.present)
        return 0;
    // 1984-03-03 14:35:42 gives low 0x0303 + 0x2A00 = 0x2D03 and high 0x0E23 + 0x07C0 = 0x15E3, so
    // the serial is 0x15E32D03.
    uint32_t year = 1980u + (label.date >> 9), month = (label.date >> 5) & 15u,
             day = label.date & 31u;
    uint32_t hours = label.time >> 11, minutes = (label.time >> 5) & 63u,
             seconds = (label.time & 31u) * 2;
    uint32_t low = (((month << 8) | day) + (seconds << 8)) & 0xFFFF;
    uint32_t high = (((hours << 8) | minutes) + year) & 0xFFFF;
    return high << 16 | low;
}

void build_boot_sector(const PartitionRecord& record, const LogicalGeometry& geometry,
                       uint32_t hidden_sectors, const VolumeLabel& label, uint8_t* sector) {
    // Clearing first leaves the bytes skipped below, such as 37 and the rest of the code area, at
    // zero.
    std::memset(sector, 0, record.bytes_per_sector);
    sector[0] = 0xEB;
    sector[1] = 0x3C;
    sector[2] = 0x90;
    std::memcpy(sector + 3, "VM7400  ", 8);
    std::memcpy(sector + 11, record.raw, 13);
    put16(sector + 24, geometry.sectors_per_track);
    put16(sector + 26, geometry.heads);
    put32(sector + 28, hidden_sectors);
    put32(sector + 32, 0);
    sector[36] = 0x80;
    sector[38] = 0x29;
    put32(sector + 39, serial_from_label(label));
    if (label.present)
        std::memcpy(sector + 43, label.name, 11);
    else
        std::memcpy(sector + 43, "NO NAME    ", 11);
    std::memcpy(sector + 54, "FAT12   ", 8);
    std::memcpy(sector + 62, kCode, sizeof kCode);
    put_signature(sector, record.bytes_per_sector);
}

DiskLayout plan_disk(const std::vector<PartitionRecord>& records, const LogicalGeometry& geometry) {
    DiskLayout layout;
    layout.extended = records.size() > 4;
    // At least 1, so that the divisions below hold for a geometry without blocks.
    uint32_t cylinder = std::max(geometry.cylinder_blocks(), 1u);
    uint32_t in_front = 1; // cylinders before the unit's own: the MBR's
    uint32_t end = 0;      // the disk's cylinders the partitions reach
    for (size_t i = 0; i < records.size(); ++i) {
        const PartitionRecord& r = records[i];
        bool logical = layout.extended && i >= primary_partitions(records.size());
        // Raised before `first` is worked out, and kept for later partitions, so the records must
        // come in the unit's order. With 68-block cylinders, a fourth of five partitions at unit
        // cylinder 30 gets first = 32: it starts at sector 2176 and its boot record at 2108.
        in_front += logical ? 1 : 0;
        uint32_t first = r.start_block / cylinder + in_front;
        layout.partition_lba.push_back(first * cylinder);
        layout.slot_lba.push_back(logical ? (first - 1) * cylinder : i == 0 ? 0 : first * cylinder);
        end = std::max(end, first + (r.total_sectors + cylinder - 1) / cylinder);
    }
    // A partition that reaches past the geometry's cylinders makes the disk longer.
    layout.cylinders = std::max(uint32_t{geometry.cylinders} + in_front, end);
    layout.total_sectors = layout.cylinders * cylinder;
    return layout;
}

void build_partition_tables(const DiskLayout& layout, const std::vector<PartitionRecord>& records,
                            const LogicalGeometry& geometry, uint32_t disk_signature, uint8_t* disk,
                            int active) {
    uint8_t* mbr = disk;
    put32(mbr + 440, disk_signature);
    size_t primaries = primary_partitions(records.size());
    for (size_t i = 0; i < primaries; ++i)
        put_entry(mbr, static_cast<int>(i), kFat12Type, layout.partition_lba[i],
                  records[i].total_sectors, 0, geometry, static_cast<int>(i) == active);
    if (layout.extended) {
        // The extended partition starts at the first logical partition's boot record, where a
        // reader begins the chain, and runs to the disk's end.
        uint32_t extended_start = layout.slot_lba[3];
        put_entry(mbr, 3, kExtendedType, extended_start, layout.total_sectors - extended_start, 0,
                  geometry);
        // A chain of extended boot records, one in front of each logical partition: its
        // first entry is the partition (from the record itself), its second the next record
        // (from the start of the extended partition).
        for (size_t i = 3; i < records.size(); ++i) {
            uint8_t* ebr = disk + size_t{layout.slot_lba[i]} * kSectorBytes;
            put_entry(ebr, 0, kFat12Type, layout.partition_lba[i], records[i].total_sectors,
                      layout.slot_lba[i], geometry);
            if (i + 1 < records.size()) {
                uint32_t next = layout.slot_lba[i + 1];
                // The link covers the next boot record and its partition, up to the boot record
                // after that, or to the disk's end for the last one.
                uint32_t end =
                    i + 2 < records.size() ? layout.slot_lba[i + 2] : layout.total_sectors;
                put_entry(ebr, 1, kExtendedType, next, end - next, extended_start, geometry);
            }
            put_signature(ebr, kSectorBytes);
        }
    }
    put_signature(mbr, kSectorBytes);
}

} // namespace img
