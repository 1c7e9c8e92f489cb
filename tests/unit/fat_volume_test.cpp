// The FAT12 reader's own pieces: the packing of 12-bit entries, the serial number made from
// a label's stamps, and the layout of a whole-unit disk.
#include <gtest/gtest.h>

#include <vector>

#include "unit/boot_records.h"
#include "unit/fat_volume.h"

namespace {

TEST(FatEntries, TwelveBitEntriesShareTheirMiddleByteWithoutDisturbingTheNeighbour) {
    // Entries 2 and 3 share byte 4: 0xABC at 2 and 0x123 at 3 give BC 3A 12.
    std::vector<uint8_t> fat(12, 0);
    img::set_fat_entry(fat.data(), 2, 0xABC);
    img::set_fat_entry(fat.data(), 3, 0x123);
    EXPECT_EQ(fat[3], 0xBC);
    EXPECT_EQ(fat[4], 0x3A);
    EXPECT_EQ(fat[5], 0x12);
    img::set_fat_entry(fat.data(), 2, 0xFF7);
    EXPECT_EQ(img::fat_entry(fat.data(), 2), 0xFF7);
    EXPECT_EQ(img::fat_entry(fat.data(), 3), 0x123);
    img::set_fat_entry(fat.data(), 3, 0xFFF);
    EXPECT_EQ(img::fat_entry(fat.data(), 2), 0xFF7);
    EXPECT_EQ(img::fat_entry(fat.data(), 3), 0xFFF);
}

TEST(BootRecords, TheSerialNumberIsTheOneDosMakesFromTheSameClock) {
    // 3 March 1984, 14:35:42: high word 0x0E23 + 1984, low word 0x0303 + 0x2A00.
    img::VolumeLabel label;
    label.present = true;
    label.date = static_cast<uint16_t>((4 << 9) | (3 << 5) | 3);
    label.time = static_cast<uint16_t>((14 << 11) | (35 << 5) | 21);
    EXPECT_EQ(img::serial_from_label(label), 0x15E32D03u);
    EXPECT_EQ(img::serial_from_label(img::VolumeLabel{}), 0u);
}

TEST(BootRecords, EveryPartitionOfADiskKeepsItsCylindersBehindItsBootRecords) {
    // Partitions of ten cylinders at 0, 10, 20, ...; one cylinder (of 8 x 18 sectors) was
    // left out before the last one.
    img::LogicalGeometry g{8, 306, 18, 512};
    struct Case {
        size_t partitions;
        std::vector<uint32_t> cylinders; // where each lands on the disk
        std::vector<uint32_t> records;   // its boot record's cylinder (the MBR's: 0)
        uint32_t disk_cylinders;
    };
    const Case cases[] = {
        {1, {1}, {0}, 307},
        {4, {1, 11, 21, 32}, {0, 11, 21, 32}, 307},
        // Logical partitions from the fourth on: a cylinder for each one's record.
        {5, {1, 11, 21, 32, 44}, {0, 11, 21, 31, 43}, 309},
    };
    for (const Case& c : cases) {
        std::vector<img::PartitionRecord> records(c.partitions);
        for (size_t i = 0; i < records.size(); ++i) {
            records[i].total_sectors = 1440;
            uint32_t start = static_cast<uint32_t>(i) * 10 + (i + 1 == c.partitions && i > 0);
            records[i].start_block = static_cast<uint16_t>(start * 144);
        }
        img::DiskLayout layout = img::plan_disk(records, g);
        ASSERT_EQ(layout.partition_lba.size(), c.partitions);
        for (size_t i = 0; i < c.partitions; ++i) {
            EXPECT_EQ(layout.partition_lba[i], c.cylinders[i] * 144) << c.partitions << "/" << i;
            EXPECT_EQ(layout.slot_lba[i], c.records[i] * 144) << c.partitions << "/" << i;
        }
        EXPECT_EQ(layout.cylinders, c.disk_cylinders) << c.partitions;
        EXPECT_EQ(layout.total_sectors, c.disk_cylinders * 144) << c.partitions;
        EXPECT_EQ(layout.extended, c.partitions > 4);
    }
}

} // namespace
