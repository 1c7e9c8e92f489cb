/*
 * Plays whole sessions on a simulated drive and checks how the unit is split into partitions and
 * what is written for each one. The scripted answers pass through the unit, parameter and format
 * prompts before they reach the partition dialogue, so one newline too many or too few shifts
 * every later answer. The helpers build the expected summary table and block order, and the tests
 * compare these with the screen, the command record and the disk blocks. With the default 8 heads
 * and 18 sectors a cylinder is 144 blocks, which links the cylinder numbers to the block numbers
 * used here.
 */
#include "utility/volumes/partition_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/screen.h"
#include "support/test_run.h"
#include "utility/params/param_table.h"
#include "utility/volumes/volume_structures.h"

namespace vm7400 {
namespace {

using testing_support::Rig;

// Unit question, parameter question and Enter; then the partition dialogue.
const std::string kToPartitions = "\n\n\n";

// Builds the table exactly as the dialogue prints it, including the sequence that clears the
// prompt line first. Both vectors need one entry per partition; for {0, 100} and {100, 206} the
// columns are 0 and 1.
std::string summary(const std::vector<int>& starts, const std::vector<int>& sizes) {
    std::ostringstream text;
    text << "\033[u\033[K\nPARTITION";
    for (size_t i = 0; i < starts.size(); ++i)
        text << '\t' << i;
    text << "\n\t    ";
    // Eight underscores span one tab stop, so the rule grows by one column per partition.
    for (size_t i = 0; i < starts.size(); ++i)
        text << "________";
    text << "\n\nSTART\t";
    for (int start : starts)
        text << '\t' << start;
    text << "\nSIZE\t";
    for (int size : sizes)
        text << '\t' << size;
    text << '\n';
    return text.str();
}

// An empty search text is found in any string, which lets a table case leave its expected text
// blank.
bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Words on the disk are stored low byte first, the reverse of the block addresses in the commands.
uint16_t word_at(const std::vector<uint8_t>& block, size_t offset) {
    return static_cast<uint16_t>(block[offset] | block[offset + 1] << 8);
}

// Block numbers of the one-block writes of a run, in order.
std::vector<int> write_blocks(const Rig& rig) {
    std::vector<int> blocks;
    // A transfer length of one block separates the volume writes from the whole-track writes of
    // the verification. Only the low 16 address bits are kept, so a test that cares about higher
    // blocks must look at cdb[1] itself.
    for (const auto& record : rig.commands(0x0A))
        if (record.cdb[4] == 1)
            blocks.push_back(record.cdb[2] << 8 | record.cdb[3]);
    return blocks;
}

// The system area is first cleared block by block, then four of its blocks are written again with
// their contents: the two FATs at 2 and 34, the parameter sector at 0 and the root directory with
// the label at 66. With 82 system blocks that makes 86 writes per partition.
std::vector<int> expected_writes(int start, int system) {
    std::vector<int> blocks;
    for (int k = 0; k < system; ++k)
        blocks.push_back(start + k);
    for (int k : {2, 34, 0, 66})
        blocks.push_back(start + k);
    return blocks;
}

TEST(PartitionPlan, ThreePartitionsOnTheDefaultDrive) {
    Rig rig;
    rig.add_drive(0);
    // After the yes to partitioning come a size and a label for each partition. The empty third
    // size takes the offered 106, which uses up the drive, and the last newline declines another
    // unit.
    ASSERT_EQ(rig.run(kToPartitions + "\n100\nFIRST\n100\nSECOND\n\nTHIRD\n\n"), 0);
    const std::string& out = rig.output();
    EXPECT_TRUE(has(out, "\033[u\033[KPartition 0 start at cylinder 0 partition size  (10 ... 306) "
                         "[306] \033[u\033[KVolume label for partition 0 : "));
    EXPECT_TRUE(has(out, "Partition 1 start at cylinder 100 partition size  (10 ... 206) [206] "));
    EXPECT_TRUE(has(out, "Partition 2 start at cylinder 200 partition size  (10 ... 106) [106] "));
    EXPECT_TRUE(
        has(out, "\033[u\033[KInitializing........" + summary({0, 100, 200}, {100, 100, 106})));
    EXPECT_EQ(param_table[LAST_PARTITION].value, 2);

    std::vector<uint8_t> first = rig.read_block(0, 0);
    // Each partition begins with the same parameter sector. Cylinder 100 is block 100 x 144 =
    // 14,400 and cylinder 200 is block 28,800.
    EXPECT_EQ(rig.read_block(0, 14400), first);
    EXPECT_EQ(rig.read_block(0, 28800), first);
    // Sizes in sectors: 100 x 144 = 14,400 twice, and 106 x 144 = 15,264.
    const uint16_t totals[] = {14400, 14400, 15264};
    // The sector holds one 21-byte record per partition from offset 11, with 12 bytes filled and 9
    // left zero. Eight records end at 11 + 8 x 21 = 179.
    for (int i = 0; i < 3; ++i) {
        const uint8_t record[] = {0x00,
                                  0x02,
                                  0x10,
                                  0x02,
                                  0x00,
                                  0x02,
                                  0x00,
                                  0x01,
                                  uint8_t(totals[i]),
                                  uint8_t(totals[i] >> 8),
                                  0xF8,
                                  0x20};
        EXPECT_EQ(std::memcmp(first.data() + 11 + 21 * i, record, sizeof record), 0) << i;
        for (int j = 12; j < 21; ++j)
            EXPECT_EQ(first[11 + 21 * i + j], 0) << i << "/" << j;
    }
    for (int i = 11 + 63; i < 179; ++i)
        EXPECT_EQ(first[i], 0) << "records of absent partitions are zero: " << i;
    // The starting blocks of the partitions follow as 16-bit words, which is why a start past
    // block 65,535 cannot be recorded.
    EXPECT_EQ(word_at(first, 195), 0);
    EXPECT_EQ(word_at(first, 197), 14400);
    EXPECT_EQ(word_at(first, 199), 28800);
    EXPECT_EQ(first[215], 2);
    for (size_t i = 216; i < 512; ++i)
        ASSERT_EQ(first[i], 0) << i;

    std::vector<int> expected;
    for (int start : {0, 14400, 28800}) {
        std::vector<int> part = expected_writes(start, 82);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    // The order matters as well as the content: one partition is completed before the next is
    // begun.
    EXPECT_EQ(write_blocks(rig), expected);

    std::vector<uint8_t> root = rig.read_block(0, 14400 + 66);
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "SECOND     ");
}

TEST(PartitionPlan, OnePartitionWhenTheAnswerIsNo) {
    Rig rig;
    rig.add_drive(0);
    ASSERT_EQ(rig.run(kToPartitions + "n\nONLY\n\n"), 0);
    // Without partitioning no size is asked. The size is the maximum of 306 less one cylinder, as
    // when that maximum is accepted in the dialogue.
    EXPECT_TRUE(has(rig.output(), "\033[u\033[KVolume label : \033[u\033[KInitializing........" +
                                      summary({0}, {305})));
    std::vector<uint8_t> first = rig.read_block(0, 0);
    // The total is 305 x 144 = 43,920 sectors, 0xAB90, stored as 90 AB.
    const uint8_t record[] = {0x00, 0x02, 0x10, 0x02, 0x00, 0x02, 0x00,
                              0x01, 0x90, 0xAB, 0xF8, 0x20, 0x00};
    EXPECT_EQ(std::memcmp(first.data() + 11, record, sizeof record), 0);
    for (int i = 24; i < 179; ++i)
        EXPECT_EQ(first[i], 0) << i;
    // These 16 bytes fill offsets 179 to 194, between the last partition record and the first
    // starting block.
    const uint8_t setup[] = {0xC2, 0, 0, 0, 3, 0, 1, 1, 0, 7, 1, 0x31, 0x80, 0, 0, 0};
    EXPECT_EQ(std::memcmp(first.data() + 179, setup, sizeof setup), 0);
    EXPECT_EQ(word_at(first, 195), 0);
    EXPECT_EQ(first[215], 0);
    EXPECT_EQ(std::string(first.begin() + 3, first.begin() + 11), "        ");
    EXPECT_EQ(write_blocks(rig), expected_writes(0, 82));
}

TEST(PartitionPlan, SizesAndEndsOfThePlan) {
    struct Case {
        const char* what;
        const char* answers; // from the partition question on
        std::vector<int> starts, sizes;
        const char* shown; // a text the dialogue must show, or ""
    };
    // The cases sit on both sides of each limit. A size of 296 leaves 10 cylinders and the plan
    // ends, while 295 leaves 11 and one more partition is offered. Only the size equal to the
    // maximum of 306 is shortened; a last partition that takes all that is left, such as 11 or
    // 156, keeps its full size.
    const Case cases[] = {
        {"the offered 306 loses its last cylinder", "\n\nA\n", {0}, {305}, ""},
        {"10 cylinders left end the plan", "\n296\nA\n", {0}, {296}, ""},
        {"11 left ask one more",
         "\n295\nA\n\nB\n",
         {0, 295},
         {295, 11},
         "Partition 1 start at cylinder 295 partition size  (10 ... 11) [11] "},
        {"sizes below 10 or above the offer are refused",
         "\n9\n307\n150\nA\n\nB\n",
         {0, 150},
         {150, 156},
         "Wrong input,try again:partition size  (10 ... 306) [306] "},
        {"at most eight partitions",
         "\n10\nA\n10\nB\n10\nC\n10\nD\n10\nE\n10\nF\n10\nG\n10\nH\n",
         {0, 10, 20, 30, 40, 50, 60, 70},
         {10, 10, 10, 10, 10, 10, 10, 10},
         ""},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.add_drive(0);
        // The added newline answers the question about another unit.
        ASSERT_EQ(rig.run(kToPartitions + c.answers + "\n"), 0) << c.what;
        EXPECT_TRUE(has(rig.output(), summary(c.starts, c.sizes))) << c.what;
        EXPECT_TRUE(has(rig.output(), c.shown)) << c.what;
        EXPECT_EQ(write_blocks(rig).size(), 86 * c.starts.size()) << c.what;
    }
}

TEST(PartitionPlan, APartitionAtTheMaximumLosesOneCylinderAndTheNextStartsAfterIt) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{1000, 8, 512});
    // Cylinders edited to 1000: the maximum partition is 448. The third partition would
    // start at block 129,024, past what a 16-bit block number can reach.
    ASSERT_EQ(rig.run("\ny\n\n\n\n\n\n\n\n\n1000\n\n\n448\nA\n\nB\n\n"), 0);
    EXPECT_TRUE(
        has(rig.output(), "Partition 0 start at cylinder 0 partition size  (10 ... 448) [448] "));
    EXPECT_TRUE(
        has(rig.output(), "Partition 1 start at cylinder 448 partition size  (10 ... 448) "));
    // Both partitions are shortened to 447, yet the second starts at 448 and not at 447: the
    // cylinder taken off stays unused between them.
    EXPECT_TRUE(has(rig.output(), summary({0, 448}, {447, 447})));
}

TEST(PartitionPlan, SixteenBitLimitsEndThePlanOnALargeDrive) {
    // 1023 cylinders, 8 heads, 32-sector clusters: the maximum partition is 896 cylinders,
    // but a partition's total sectors must fit 16 bits (455 cylinders of 144 sectors), and
    // a second partition at cylinder 455 would start at block 65,520 with its system area
    // beyond block 65,535.
    const std::string edit = "\ny\n\n32\n\n\n\n\n\n\n1023\n\n";
    {
        Rig rig;
        rig.add_drive(0, sim::Geometry{1023, 8, 512});
        // One partition of 455 cylinders ends the plan, since the next system area would run from
        // block 65,520 to 65,601.
        ASSERT_EQ(rig.run(edit + "\n\nBIG\n\n"), 0);
        EXPECT_TRUE(has(rig.output(), "partition size  (10 ... 455) [455] "));
        // 455 cylinders are 65,520 sectors, and one more would make 65,664. The size stays whole
        // because the cylinder is only taken off at the maximum partition, here 896.
        EXPECT_TRUE(has(rig.output(), summary({0}, {455})));
        // The final screen says why the rest of the unit is unused, and the position text
        // past cylinder 999 has left nothing behind.
        testing_support::Screen screen;
        screen.feed(rig.output());
        std::string all;
        for (int row = 1; row <= 25; ++row)
            all += screen.row_text(row) + "\n";
        // Either form is accepted, so the message counts even when the table row is not directly
        // above it.
        EXPECT_TRUE(has(all, "SIZE\t\t455\nCylinders 455 to 1022 are not used: a volume there "
                             "would pass block 65535\n\nFormat another") ||
                    has(all, "Cylinders 455 to 1022 are not used: a volume there would pass "
                             "block 65535\n"))
            << all;
        // A move back that is one column short leaves the old "c" in front of the new "cyl", which
        // would show as "cc".
        EXPECT_FALSE(has(all, ", head") || has(all, "cc")) << all;
        std::vector<uint8_t> first = rig.read_block(0, 0);
        EXPECT_EQ(word_at(first, 11 + 8), 455 * 144);
        EXPECT_EQ(first[11 + 2], 32);
    }
    {
        Rig rig;
        rig.add_drive(0, sim::Geometry{1023, 8, 512});
        // The third partition starts at cylinder 400, block 57,600, so its system area still fits
        // below 65,536 although its data runs beyond. Of the 623 cylinders left only 455 are
        // offered.
        ASSERT_EQ(rig.run(edit + "\n100\nA\n300\nB\n\n\n\n"), 0);
        EXPECT_TRUE(
            has(rig.output(), "Partition 1 start at cylinder 100 partition size  (10 ... 455)"));
        EXPECT_TRUE(has(rig.output(), summary({0, 100, 400}, {100, 300, 455})));
        for (const auto& record : rig.commands(0x0A)) {
            if (record.cdb[4] == 1) {
                // The low five bits of this byte are address bits 16 to 20, which write_blocks()
                // drops.
                EXPECT_EQ(record.cdb[1] & 0x1F, 0) << "every volume block below 65,536";
            }
        }
    }
    {
        Rig rig; // one partition: no further question, the size is lowered to fit
        rig.add_drive(0, sim::Geometry{1023, 8, 512});
        ASSERT_EQ(rig.run(edit + "n\nONE\n\n"), 0);
        EXPECT_TRUE(has(rig.output(), summary({0}, {455})));
    }
}

TEST(PartitionPlan, TwoHundredFiftySixByteSectors) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{306, 8, 256});
    // The 1 among the edits selects 256-byte sectors; the n declines partitioning.
    ASSERT_EQ(rig.run("\ny\n\n\n1\n\n\n\n\n\n\n\nn\nSMALL\n\n"), 0);
    std::vector<uint8_t> first = rig.read_block(0, 0);
    EXPECT_EQ(first.size(), 256u);
    EXPECT_EQ(first[11], 0x00);
    EXPECT_EQ(first[12], 0x01);
    // The directory keeps its size in bytes, so it takes 32 blocks of 256 bytes where it took 16
    // of 512: 66 + 32 = 98 system blocks.
    EXPECT_EQ(write_blocks(rig), expected_writes(0, 98));
    std::vector<uint8_t> root = rig.read_block(0, 66);
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "SMALL      ");
    EXPECT_TRUE(has(rig.output(), summary({0}, {191})));
}

TEST(Volume, FatsDirectoryAndStamps) {
    Rig rig;
    rig.add_drive(0);
    // The clock is fixed before the run so that the label's time and date are known.
    rig.pin_clock(LocalTime{1984, 3, 3, 14, 35, 42});
    ASSERT_EQ(rig.run(kToPartitions + "n\nA LONGER LABEL TEXT\n\n"), 0);
    for (int fat : {2, 34}) {
        std::vector<uint8_t> block = rig.read_block(0, fat);
        EXPECT_EQ(block[0], 0xF8) << fat;
        EXPECT_EQ(block[1], 0xFF) << fat;
        EXPECT_EQ(block[2], 0xFF) << fat;
        for (size_t i = 3; i < block.size(); ++i)
            ASSERT_EQ(block[i], 0) << fat << "/" << i;
    }
    std::vector<uint8_t> zero(512, 0);
    // These are blocks at the edges of each area: the second block of the volume, the rest of both
    // FATs, and the second and last directory blocks. They must hold nothing but the zeros of the
    // clearing pass.
    for (int k : {1, 3, 33, 35, 65, 67, 81})
        EXPECT_EQ(rig.read_block(0, k), zero) << k;
    std::vector<uint8_t> root = rig.read_block(0, 66);
    // A longer label is cut to the eleven characters of a directory name.
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "A LONGER LA");
    EXPECT_EQ(root[11], 0x08);
    // The time word counts seconds in steps of two, so 42 is stored as 21.
    EXPECT_EQ(word_at(root, 22), (14 << 11) | (35 << 5) | 21);
    // The date word counts years from 1980, so 1984 is stored as 4.
    EXPECT_EQ(word_at(root, 24), (4 << 9) | (3 << 5) | 3);
    for (size_t i = 26; i < 512; ++i)
        ASSERT_EQ(root[i], 0) << i;
    // The data area keeps what verification left there.
    std::vector<uint8_t> data = rig.read_block(0, 82);
    EXPECT_EQ(data[0], 0xB6);
}

TEST(Volume, AnEmptyLabelIsElevenBlanks) {
    Rig rig;
    rig.add_drive(0);
    ASSERT_EQ(rig.run(kToPartitions + "n\n\n\n"), 0);
    std::vector<uint8_t> root = rig.read_block(0, 66);
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "           ");
}

TEST(Volume, ADriveErrorInPartitionTwoLeavesTheFirstTwoComplete) {
    Rig rig;
    rig.add_drive(0);
    // Commands: characteristics, format, 2 x 2448 track commands, 86 per partition: the
    // first write of partition 2 is command 2 + 4896 + 172 + 1.
    rig.machine().card.set_misbehaviour(
        {sim::Vm7400Card::Misbehaviour::Kind::FailCommand, 2 + 4896 + 172 + 1});
    // The failed command ends the whole run with status 2, and the error text is the last thing on
    // the screen.
    EXPECT_EQ(rig.run(kToPartitions + "\n100\nA\n100\nB\n\nC\n\n"), 2);
    const std::string& out = rig.output();
    EXPECT_EQ(out.substr(out.size() - 14), "\nDrive error \n");
    std::vector<uint8_t> first = rig.read_block(0, 0);
    EXPECT_EQ(rig.read_block(0, 14400), first);
    EXPECT_EQ(rig.read_block(0, 14400 + 66)[0], 'B');
    // The clearing pass begins with the partition's first block, so a failure there leaves the
    // verification pattern in place.
    EXPECT_EQ(rig.read_block(0, 28800)[0], 0xB6) << "partition 2 was not written";
}

TEST(PartitionPlan, TheSecondUnitStartsAgainAtPartitionZero) {
    Rig rig;
    rig.add_drive(0);
    rig.add_drive(1);
    // Unit 0 gets two partitions and unit 1 just one, so anything carried over from the first plan
    // would show in the second.
    std::string unit0 = kToPartitions + "\n100\nA\n\nB\n";
    std::string unit1 = kToPartitions + "n\nC\n";
    ASSERT_EQ(rig.run(unit0 + "y\n" + unit1 + "\n"), 0);
    EXPECT_TRUE(has(rig.output(), summary({0, 100}, {100, 206})));
    EXPECT_TRUE(has(rig.output(), "Partition for hard disk unit 1 (Y/N) "));
    EXPECT_TRUE(has(rig.output(), summary({0}, {305})));
    // Unit 1's parameter sector describes one partition.
    std::vector<uint8_t> first(512);
    ASSERT_TRUE(rig.drive(1).read_sectors(0, 1, first.data()));
    EXPECT_EQ(first[215], 0);
    // A starting block of 14,400 here would be left over from unit 0's second partition.
    EXPECT_EQ(word_at(first, 197), 0);
}

} // namespace
} // namespace vm7400
