// Work the utility could not do is said, never reported as done: bad tracks without an
// alternate, partitions with a bad system area or too small for their volume, and a clock
// that turns over midnight while a label is stamped.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "seam/session.h"
#include "support/process.h"
#include "support/screen.h"
#include "support/test_run.h"

namespace {

using sim::Vm7400Card;
using testing_support::read_file;
using testing_support::Rig;
using testing_support::run_process;
using testing_support::TempDir;

// Unit question, the parameter question, seven defaults, heads, cylinders, Enter.
std::string edited(int heads, int cylinders) {
    return "\ny\n\n\n\n\n\n\n\n" + std::to_string(heads) + "\n" + std::to_string(cylinders) +
           "\n\n";
}

uint16_t fat_entry(const std::vector<uint8_t>& fat, unsigned cluster) {
    unsigned at = cluster * 3 / 2;
    unsigned pair = fat[at] | fat[at + 1] << 8;
    return static_cast<uint16_t>(cluster & 1 ? pair >> 4 : pair & 0xFFF);
}

std::string rendered(const std::string& output) {
    testing_support::Screen screen;
    screen.feed(output);
    std::string all;
    for (int row = 1; row <= 25; ++row)
        all += screen.row_text(row) + "\n";
    return all;
}

// Every write of the run lies inside some partition the summary shows (or in the verify
// pass, which writes whole tracks).
void expect_writes_inside(const Rig& rig, uint32_t limit_block) {
    for (const auto& record : rig.commands(0x0A)) {
        if (record.cdb[5] == 0xC0)
            continue; // the verify pass
        uint32_t block = (record.cdb[1] & 0x1Fu) << 16 | record.cdb[2] << 8 | record.cdb[3];
        EXPECT_LT(block + record.cdb[4], limit_block + 1) << "write at block " << block;
    }
}

TEST(UnfinishedWork, ABadTrackWithoutAlternateIsSaidAndKeptOffTheVolume) {
    // One head: no candidate can serve a bad track (an alternate must be on another head).
    Rig rig;
    rig.add_drive(0, sim::Geometry{100, 1, 512});
    rig.machine().card.add_defect(0, {50, 0}, Vm7400Card::Defect::FailRead);
    ASSERT_EQ(rig.run(edited(1, 100) + "\n\nONE\n\n"), 0);
    std::string screen = rendered(rig.output());
    EXPECT_NE(screen.find("SIZE            99\n1 bad tracks are not recovered: no data is kept on "
                          "them\n\nFormat another"),
              std::string::npos)
        << screen;
    EXPECT_NE(rig.output().find("\033[u\033[K1 bad tracks are not recovered..."),
              std::string::npos);
    EXPECT_EQ(rig.diagnostics(), "vm7400init: unit 0 (" + rig.drive(0).path() +
                                     "): cylinder 50, head 0 is bad and has no alternate\n");
    // Blocks 900-917 lie in clusters 53 and 54 (data from block 82, 16 blocks a cluster).
    for (uint64_t fat_start : {2u, 34u}) {
        std::vector<uint8_t> fat = rig.read_block(0, fat_start);
        for (unsigned cluster = 0; cluster < 110; ++cluster) {
            uint16_t expected = cluster == 0                     ? 0xFF8
                                : cluster == 1                   ? 0xFFF
                                : cluster == 53 || cluster == 54 ? 0xFF7
                                                                 : 0;
            EXPECT_EQ(fat_entry(fat, cluster), expected) << "cluster " << cluster;
        }
    }
    // The description keeps the track for a later look.
    EXPECT_NE(read_file(rig.drive(0).path() + ".drive").find("\nbad 50 0\n"), std::string::npos);
    expect_writes_inside(rig, 99 * 18);
}

TEST(UnfinishedWork, FatToolsUseTheVolumeAroundItsBadClusters) {
    TempDir dir;
    auto run = run_process(testing_support::utility_binary(),
                           {"--drive", "0=d.img", "--geometry", "0=100x1", "--defect",
                            "0:50:0:read", "--clock", "1984-03-03T14:35:42"},
                           edited(1, 100) + "\n\nONE\n\n", dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "vm7400init: unit 0 (d.img): cylinder 50, head 0 is bad and has no "
                       "alternate\n");
    // A file that fills the partition's free clusters goes in and comes back whole.
    // 99 cylinders x 18 = 1782 blocks; data from 82: 106 clusters of 16, two of them bad.
    std::mt19937 random(50);
    std::string payload(104 * 16 * 512, '\0');
    for (char& c : payload)
        c = static_cast<char>(random());
    std::ofstream(dir.file("fill.bin"), std::ios::binary) << payload;
    auto sh = [&](const std::string& command) {
        return run_process("/bin/sh", {"-c", "PATH=\"$PATH:/usr/sbin:/sbin\"; " + command}, "",
                           dir.path());
    };
    std::string tools = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 ";
    auto in = sh(tools + "mcopy -i d.img@@0 fill.bin ::FILL.BIN");
    ASSERT_EQ(in.status, 0) << in.err;
    auto out = sh(tools + "mcopy -i d.img@@0 ::FILL.BIN back.bin");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(read_file(dir.file("back.bin")) == payload);
    // The bad track itself holds none of it.
    std::string image = read_file(dir.file("d.img"));
    for (size_t i = 900 * 512; i < 918 * 512; i += 2)
        ASSERT_TRUE(uint8_t(image[i]) == 0xB6 && uint8_t(image[i + 1]) == 0xD9)
            << "the bad track kept the test pattern; byte " << i;
    auto check = sh("fsck.fat -n d.img");
    EXPECT_LE(check.status, 1) << check.out;
    for (const std::string& line : testing_support::lines_of(check.out + check.err))
        EXPECT_TRUE(line.rfind("fsck.fat ", 0) == 0 || line.empty() ||
                    line.find("Volume label 'ONE'") == 0 ||
                    line.find("Auto-copying") != std::string::npos ||
                    line == "Leaving filesystem unchanged." ||
                    line.find(" files, ") != std::string::npos)
            << line;
}

TEST(UnfinishedWork, APartitionWithABadSystemAreaIsNotMade) {
    // 30 cylinders, 1 head, partitions of 10 and the rest: the second starts at cylinder
    // 10, where the bad track lies.
    Rig rig;
    rig.add_drive(0, sim::Geometry{30, 1, 512});
    rig.machine().card.add_defect(0, {10, 0}, Vm7400Card::Defect::FailWrite);
    EXPECT_EQ(rig.run(edited(1, 30) + "\n10\nA\n\nB\n\n"), 2);
    std::string screen = rendered(rig.output());
    EXPECT_NE(screen.find("Partition 1 is not made: cylinder 10, head 0 in its system area is bad"),
              std::string::npos)
        << screen;
    EXPECT_NE(rig.output().find("\nDrive error \n"), std::string::npos);
    EXPECT_NE(rig.diagnostics().find("partition 1 is not made"), std::string::npos);
    // Partition 0 (blocks 0-179) is written; nothing of partition 1's volume is.
    expect_writes_inside(rig, 10 * 18);

    // Both partitions on bad tracks: the note names the first.
    Rig both;
    both.add_drive(0, sim::Geometry{30, 1, 512});
    both.machine().card.add_defect(0, {0, 0}, Vm7400Card::Defect::FailWrite);
    both.machine().card.add_defect(0, {10, 0}, Vm7400Card::Defect::FailWrite);
    EXPECT_EQ(both.run(edited(1, 30) + "\n10\nA\n\nB\n\n"), 2);
    std::string both_screen = rendered(both.output());
    EXPECT_NE(
        both_screen.find("Partition 0 is not made: cylinder 0, head 0 in its system area is bad"),
        std::string::npos)
        << both_screen;
    expect_writes_inside(both, 0);
}

TEST(UnfinishedWork, APartitionTooSmallForItsVolumeIsNotMade) {
    struct Case {
        int cylinders;
        const char* answers; // after the edit
        int status;
        const char* seen;
        uint32_t blocks; // the writes stay below this block
    };
    const Case cases[] = {
        // 5 cylinders: SIZE 4 after the maximum rule, 72 blocks for a volume of 82.
        {5, "\n\nX\n\n", 0, "Unit 0 has no room for a partition: a volume needs 82 blocks", 0},
        {5, "n\nX\n\n", 0, "Unit 0 has no room for a partition", 0},
        // 12 cylinders: one partition of 11, 198 blocks: made.
        {12, "\n\nX\n\n", 0, "SIZE            11", 11 * 18},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.add_drive(0, sim::Geometry{uint16_t(c.cylinders), 1, 512});
        EXPECT_EQ(rig.run(edited(1, c.cylinders) + c.answers), c.status) << c.cylinders;
        std::string screen = rendered(rig.output());
        EXPECT_NE(screen.find(c.seen), std::string::npos) << screen;
        expect_writes_inside(rig, c.blocks);
    }
}

TEST(UnfinishedWork, OneReadingOfTheClockStampsTheLabel) {
    // The clock turns over midnight between two readings: the label keeps one of them.
    Rig rig;
    rig.add_drive(0, sim::Geometry{20, 2, 512});
    std::string script = edited(2, 20) + "\n\nL\n\n";
    rig.pin_clock({2000, 1, 2, 0, 0, 0});
    rig.set_clock_readings({{1999, 12, 31, 23, 59, 59}, {2000, 1, 1, 0, 0, 0}});
    ASSERT_EQ(rig.run(script), 0);
    std::vector<uint8_t> root = rig.read_block(0, 66);
    unsigned time = root[22] | root[23] << 8, date = root[24] | root[25] << 8;
    EXPECT_EQ(date, (19u << 9) | (12u << 5) | 31u);
    EXPECT_EQ(time, (23u << 11) | (59u << 5) | 29u);
}

} // namespace
