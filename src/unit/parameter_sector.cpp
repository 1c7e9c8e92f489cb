#include "unit/parameter_sector.h"

#include <algorithm>

namespace img {

namespace {

uint16_t word(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

bool all_zero(const uint8_t* at, size_t length) {
    return std::all_of(at, at + length, [](uint8_t b) { return b == 0; });
}

std::string partition_name(const PartitionRecord& r) {
    return "partition " + std::to_string(r.index) + ": ";
}

} // namespace

bool cluster_size_allowed(uint8_t sectors_per_cluster) {
    return sectors_per_cluster >= 4 && sectors_per_cluster <= 32 && sectors_per_cluster % 4 == 0;
}

UnitLayout decode_parameter_sector(const uint8_t* sector, size_t size, const sim::Geometry& drive) {
    UnitLayout layout;
    if (size < kLastPartitionOffset + 1) {
        layout.not_valid = "block 0 is too short for a parameter sector";
        return layout;
    }
    bool signature = all_zero(sector, 3) &&
                     std::all_of(sector + 3, sector + 11, [](uint8_t b) { return b == ' '; });
    if (!signature) {
        layout.not_valid = "block 0 holds no parameter sector (bytes 0-10 are not three zeros "
                           "and eight blanks): the drive is not prepared, or its first block "
                           "was overwritten";
        return layout;
    }
    uint8_t last = sector[kLastPartitionOffset];
    if (last >= kMaxPartitions) {
        layout.not_valid = "block 0 names partition " + std::to_string(last) +
                           " as the last, but a unit has at most 8";
        return layout;
    }
    layout.valid = true;
    layout.last_partition = last;
    std::copy(sector + kDriveSetupOffset, sector + kDriveSetupOffset + 16, layout.drive_setup);
    const uint8_t* data = layout.drive_setup + 6;
    layout.setup_heads = static_cast<uint16_t>(data[3] + 1);
    layout.setup_cylinders = static_cast<uint16_t>(((data[4] << 8) | data[5]) + 1);
    if (layout.drive_setup[0] != kDriveCharacteristicsOpcode) {
        layout.problems.push_back(
            {-1, -1,
             "the copy of the drive characteristics does not begin with the command 0xC2: the "
             "drive's own geometry is taken"});
    } else if (layout.setup_heads > drive.heads) {
        layout.problems.push_back({-1, -1,
                                   "the card was told of " + std::to_string(layout.setup_heads) +
                                       " heads, the drive has " + std::to_string(drive.heads)});
    } else {
        layout.setup_valid = true;
    }
    for (int i = 0; i < kMaxPartitions; ++i) {
        const uint8_t* at = sector + kRecordsOffset + kRecordSize * static_cast<size_t>(i);
        const uint8_t* start = sector + kStartBlocksOffset + 2 * static_cast<size_t>(i);
        if (i > last) {
            if (!all_zero(at, kRecordSize) || !all_zero(start, 2))
                // The whole sector is copied into every partition's first block: a
                // fault of any of it is the unit's.
                layout.problems.push_back({-1, -1,
                                           "partition " + std::to_string(i) +
                                               ": a record past the last partition is not zero"});
            continue;
        }
        PartitionRecord r;
        r.index = i;
        std::copy(at, at + kRecordSize, r.raw);
        r.bytes_per_sector = word(at);
        r.sectors_per_cluster = at[2];
        r.reserved_sectors = word(at + 3);
        r.fat_count = at[5];
        r.root_entries = word(at + 6);
        r.total_sectors = word(at + 8);
        r.media = at[10];
        r.sectors_per_fat = word(at + 11);
        r.start_block = word(start);
        layout.partitions.push_back(r);
    }
    for (int i = kMaxPartitions; i < 10; ++i)
        if (!all_zero(sector + kStartBlocksOffset + 2 * static_cast<size_t>(i), 2))
            layout.problems.push_back(
                {-1, -1, "a start block past the eighth partition is not zero"});
    return layout;
}

std::vector<std::string> record_faults(const PartitionRecord& r, uint16_t sector_size,
                                       uint32_t unit_blocks) {
    std::vector<std::string> faults;
    std::string name = partition_name(r);
    if (r.end_block() > unit_blocks)
        faults.push_back(name + "ends at block " + std::to_string(r.end_block() - 1) +
                         ", past the unit's last block " + std::to_string(unit_blocks - 1));
    size_t placed = faults.size();
    auto expect = [&](uint32_t value, uint32_t wanted, const char* what) {
        if (value != wanted)
            faults.push_back(name + std::to_string(value) + " " + what + ", not " +
                             std::to_string(wanted));
    };
    expect(r.bytes_per_sector, sector_size, "bytes per sector");
    if (!cluster_size_allowed(r.sectors_per_cluster))
        faults.push_back(name + std::to_string(r.sectors_per_cluster) +
                         " sectors per cluster, not 4 to 32 in steps of 4");
    expect(r.reserved_sectors, 2, "reserved sectors");
    expect(r.fat_count, 2, "FATs");
    expect(r.root_entries, 256, "root directory entries");
    expect(r.media, 0xF8, "as the media descriptor");
    expect(r.sectors_per_fat, 32, "sectors per FAT");
    if (faults.size() != placed)
        return faults; // the sizes below mean nothing with such fields
    uint32_t clusters = r.clusters();
    if (clusters == 0) {
        faults.push_back(name + std::to_string(r.total_sectors) +
                         " sectors leave no cluster after the system area of " +
                         std::to_string(r.data_start()));
    } else if (clusters > 4084) {
        faults.push_back(name + std::to_string(clusters) +
                         " clusters, more than a 12-bit FAT "
                         "counts (4084)");
    } else if ((clusters + 2) * 3 / 2 + 1 > uint32_t{r.sectors_per_fat} * r.bytes_per_sector) {
        faults.push_back(name + "a FAT of " + std::to_string(r.sectors_per_fat) +
                         " sectors cannot hold " + std::to_string(clusters) + " clusters");
    }
    return faults;
}

void check_records(UnitLayout* layout, uint16_t sector_size, uint32_t cylinder_blocks,
                   uint32_t unit_blocks) {
    const std::vector<PartitionRecord>& records = layout->partitions;
    for (const PartitionRecord& r : records) {
        std::string name = partition_name(r);
        auto problem = [&](const std::string& text) {
            layout->problems.push_back({r.index, -1, text});
        };
        for (const std::string& fault : record_faults(r, sector_size, unit_blocks))
            problem(fault);
        if (r.start_block % cylinder_blocks != 0)
            problem(name + "block " + std::to_string(r.start_block) +
                    " does not begin a cylinder of " + std::to_string(cylinder_blocks) + " blocks");
        if (r.total_sectors % cylinder_blocks != 0)
            problem(name + std::to_string(r.total_sectors) +
                    " sectors are not whole cylinders of " + std::to_string(cylinder_blocks) +
                    " blocks");
        // The card's system writes a volume's system area with 16-bit block numbers, and
        // a reader finds it from the 16-bit first block; the data area after it is
        // addressed from the partition's first block, and may reach past block 65535.
        uint32_t system_end = uint32_t{r.start_block} + r.data_start();
        if (record_faults(r, sector_size, unit_blocks).empty() && system_end > 65536)
            problem(name + "its system area ends at block " + std::to_string(system_end - 1) +
                    ", past the 16-bit block 65535");
    }
    for (size_t i = 0; i < records.size(); ++i) {
        for (size_t j = i + 1; j < records.size(); ++j) {
            const PartitionRecord &a = records[i], &b = records[j];
            if (a.start_block < b.end_block() && b.start_block < a.end_block())
                layout->problems.push_back({a.index, b.index,
                                            "partitions " + std::to_string(a.index) + " and " +
                                                std::to_string(b.index) + " overlap (blocks " +
                                                std::to_string(a.start_block) + "-" +
                                                std::to_string(a.end_block() - 1) + " and " +
                                                std::to_string(b.start_block) + "-" +
                                                std::to_string(b.end_block() - 1) + ")"});
        }
    }
}

bool recorded_geometry(const uint8_t* sector, size_t size, uint64_t image_bytes,
                       sim::Geometry* found) {
    sim::Geometry widest{sim::DriveImage::kMaxCylinders, sim::DriveImage::kMaxHeads, 512};
    UnitLayout layout = decode_parameter_sector(sector, size, widest);
    if (!layout.valid || !layout.setup_valid || layout.partitions.empty())
        return false;
    uint16_t sector_size = layout.partitions[0].bytes_per_sector;
    if (sector_size != 256 && sector_size != 512)
        return false;
    sim::Geometry g{layout.setup_cylinders, layout.setup_heads, sector_size};
    if (g.cylinders < 1 || g.cylinders > sim::DriveImage::kMaxCylinders || g.heads < 1 ||
        g.bytes() != image_bytes)
        return false;
    *found = g;
    return true;
}

} // namespace img
