// Work the utility could not do is said, never reported as done: bad tracks without an
// alternate, partitions with a bad system area or too small for their volume, and a clock
// that turns over midnight while a label is stamped.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "seam/session.h"
#include "support/case_names.h"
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
    EXPECT_NE(screen.find("SIZE            99\n1 bad track is not recovered: no data is kept on "
                          "it\n\nFormat another"),
              std::string::npos)
        << screen;
    EXPECT_NE(rig.output().find("\033[u\033[K1 bad tracks are not recovered..."),
              std::string::npos);
    EXPECT_EQ(rig.diagnostics(), testing_support::drive_note(0, 100, 1) + "vm7400init: unit 0 (" +
                                     rig.drive(0).path() +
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

TEST(UnfinishedWork, ABadTrackInThePartitionsTailMarksItsLastClusterAndNoEntryPastIt) {
    // 99 cylinders of one head: 1782 blocks, data from block 82, 106 clusters of 16 blocks
    // (clusters 2-107) and a tail of 4 blocks (1778-1781) that no cluster covers. Track 98
    // (blocks 1764-1781) ends in cluster 107 and the tail.
    Rig rig;
    rig.add_drive(0, sim::Geometry{100, 1, 512});
    rig.machine().card.add_defect(0, {98, 0}, Vm7400Card::Defect::FailRead);
    ASSERT_EQ(rig.run(edited(1, 100) + "\n\nONE\n\n"), 0);
    for (uint64_t fat_start : {2u, 34u}) {
        std::vector<uint8_t> fat = rig.read_block(0, fat_start);
        EXPECT_EQ(fat_entry(fat, 106), 0);
        EXPECT_EQ(fat_entry(fat, 107), 0xFF7);
        EXPECT_EQ(fat_entry(fat, 108), 0) << "the entry past the last cluster";
    }
}

TEST(UnfinishedWork, FatToolsUseTheVolumeAroundItsBadClusters) {
    TempDir dir;
    auto run = run_process(testing_support::utility_binary(),
                           {"--drive", "0=d.img", "--geometry", "0=100x1", "--defect",
                            "0:50:0:read", "--clock", "1984-03-03T14:35:42"},
                           edited(1, 100) + "\n\nONE\n\n", dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, testing_support::drive_note(0, 100, 1) +
                           "vm7400init: unit 0 (d.img): cylinder 50, head 0 is bad and has no "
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

// The whole run, judged as the operator sees it: the lines the screen keeps below the
// summary (or below the line that says the unit has no room), the lines on standard error
// after the note on the drive's geometry, and the tracks the description keeps as bad.
struct NotesCase {
    const char* name;
    sim::Geometry geometry;
    std::vector<sim::Track> defects; // each fails its reads
    std::string answers;             // after the parameters
    int status;
    std::vector<std::string> screen; // below the summary, up to the empty line
    std::vector<std::string> errors; // "P" for "vm7400init: unit 0 (PATH): "
    std::vector<std::string> bad;    // "bad C H" lines of the description
    // The dialogue up to the format's Enter; empty: heads and cylinders typed as the
    // drive's, every other parameter as it is.
    std::string parameters = "";
};

std::string case_name(const NotesCase& c) {
    return c.name;
}

void PrintTo(const NotesCase& c, std::ostream* out) {
    *out << case_name(c);
}

const std::string kNoAlternate = "is bad and has no alternate";

std::vector<sim::Track> every_head_one_and(sim::Track track, uint16_t cylinders) {
    std::vector<sim::Track> tracks{track};
    for (uint16_t c = 0; c < cylinders; ++c)
        tracks.push_back({c, 1});
    return tracks;
}

std::vector<NotesCase> notes_cases() {
    const std::string ten = "10\nP\n";
    std::string eight_of_ten;
    for (int i = 0; i < 8; ++i)
        eight_of_ten += ten;
    return {
        {"TwoPartitionsNotMade",
         {21, 1, 512},
         {{0, 0}, {10, 0}},
         "\n10\nA\n\nB\n",
         2,
         {"2 bad tracks are not recovered: no data is kept on them",
          "Partition 0 is not made: cylinder 0, head 0 in its system area is bad",
          "Partition 1 is not made: cylinder 10, head 0 in its system area is bad"},
         {"P cylinder 0, head 0 " + kNoAlternate, "P cylinder 10, head 0 " + kNoAlternate,
          "P partition 0 is not made: cylinder 0, head 0 in its system area " + kNoAlternate,
          "P partition 1 is not made: cylinder 10, head 0 in its system area " + kNoAlternate},
         {"bad 0 0", "bad 10 0"}},
        {"SecondAndFourthNotMadeAndTheLastTenCylindersLeft",
         {60, 1, 512},
         {{10, 0}, {30, 0}},
         "\n" + ten + ten + ten + ten + ten,
         2,
         {"2 bad tracks are not recovered: no data is kept on them",
          "Partition 1 is not made: cylinder 10, head 0 in its system area is bad",
          "Partition 3 is not made: cylinder 30, head 0 in its system area is bad",
          "Cylinders 50 to 59 are not used: a plan ends when 10 or fewer are left"},
         {"P cylinder 10, head 0 " + kNoAlternate, "P cylinder 30, head 0 " + kNoAlternate,
          "P partition 1 is not made: cylinder 10, head 0 in its system area " + kNoAlternate,
          "P partition 3 is not made: cylinder 30, head 0 in its system area " + kNoAlternate},
         {"bad 10 0", "bad 30 0"}},
        {"OnePartitionOfALargeUnit",
         {1023, 8, 512},
         {},
         "n\nL\n\n",
         0,
         {"Cylinders 448 to 1022 are not used: a partition holds at most 448 cylinders",
          "Answer y to 'Partition for hard disk unit' to divide the unit"},
         {},
         {}},
        {"DividedUpToTheBlockLimit",
         {1023, 8, 512},
         {},
         "\n\nA\n\nB\n\n",
         0,
         {"Cylinders 896 to 1022 are not used: a volume there would pass block 65535"},
         {},
         {}},
        {"OnePartitionOf256ByteSectors",
         {306, 8, 256},
         {},
         "n\nL\n\n",
         0,
         {"Cylinders 192 to 305 are not used: a partition holds at most 192 cylinders",
          "Answer y to 'Partition for hard disk unit' to divide the unit"},
         {},
         {},
         // 256-byte sectors, the rest as it is.
         "\ny\n\n\n1\n\n\n\n\n\n\n\n"},
        {"DividedWithTheOfferLoweredByTheBlockLimit",
         {465, 8, 512},
         {},
         "\n\nA\n\n",
         0,
         {"Cylinders 455 to 464 are not used: a volume there would pass block 65535"},
         {},
         {},
         // 32-sector clusters: the maximum partition is the whole unit, the offer 455.
         "\ny\n\n32\n\n\n\n\n\n8\n465\n\n"},
        {"EightPartitions",
         {100, 1, 512},
         {},
         "\n" + eight_of_ten + "\n",
         0,
         {"Cylinders 80 to 99 are not used: a unit holds at most 8 partitions"},
         {},
         {}},
        {"AlternatesAreCounted",
         {20, 2, 512},
         {{5, 0}, {7, 1}},
         "n\nL\n\n",
         0,
         {"2 bad tracks are served by alternates"},
         {},
         {}},
        {"AlternatesThenTracksWithoutOneAndNoRoom",
         // Head 1 bad on every cylinder, and 3:0: each cylinder from the top serves one
         // track with its head 0, until no cylinder is left for the last four.
         {20, 2, 512},
         every_head_one_and({3, 0}, 20),
         "n\nL\n\n",
         0,
         {"17 bad tracks are served by alternates",
          "4 bad tracks are not recovered: no data is kept on them"},
         {"P cylinder 0, head 1 " + kNoAlternate, "P cylinder 1, head 1 " + kNoAlternate,
          "P cylinder 2, head 1 " + kNoAlternate, "P cylinder 3, head 0 " + kNoAlternate},
         {"bad 0 1", "bad 1 1", "bad 2 1", "bad 3 0"}},
        {"NoRoomStillSaysItsBadTrack",
         {5, 1, 512},
         {{2, 0}},
         "n\nL\n\n",
         0,
         {"1 bad track is not recovered: no data is kept on it"},
         {"P cylinder 2, head 0 " + kNoAlternate},
         {"bad 2 0"}},
    };
}

class UnitNotes : public ::testing::TestWithParam<NotesCase> {};

TEST_P(UnitNotes, TheScreenStandardErrorAndDescriptionSayWhatTheUnitDidNotGet) {
    const NotesCase& c = GetParam();
    Rig rig;
    rig.add_drive(0, c.geometry);
    for (const sim::Track& t : c.defects)
        rig.machine().card.add_defect(0, t, Vm7400Card::Defect::FailRead);
    std::string script =
        (c.parameters.empty() ? edited(c.geometry.heads, c.geometry.cylinders) : c.parameters) +
        c.answers;
    EXPECT_EQ(rig.run(script), c.status);

    std::vector<std::string> rows = testing_support::lines_of(rendered(rig.output()));
    size_t at = 0;
    while (at < rows.size() && rows[at].rfind("SIZE ", 0) != 0 &&
           rows[at].find("has no room for a partition") == std::string::npos)
        ++at;
    ASSERT_LT(at, rows.size()) << rendered(rig.output());
    std::vector<std::string> below;
    for (++at; at < rows.size() && !rows[at].empty(); ++at)
        below.push_back(rows[at]);
    EXPECT_EQ(below, c.screen) << rendered(rig.output());

    std::string after_note = testing_support::without_drive_note(rig.diagnostics());
    ASSERT_LT(after_note.size(), rig.diagnostics().size()) << "the drive is named first";
    std::vector<std::string> errors;
    for (std::string e : c.errors) {
        if (e.rfind("P ", 0) == 0)
            e = "unit 0 (" + rig.drive(0).path() + "): " + e.substr(2);
        errors.push_back("vm7400init: " + e);
    }
    EXPECT_EQ(testing_support::lines_of(after_note), errors);

    std::vector<std::string> bad;
    for (const std::string& line :
         testing_support::lines_of(read_file(rig.drive(0).path() + ".drive")))
        if (line.rfind("bad ", 0) == 0)
            bad.push_back(line);
    EXPECT_EQ(bad, c.bad);
}

INSTANTIATE_TEST_SUITE_P(Runs, UnitNotes, ::testing::ValuesIn(notes_cases()),
                         testing_support::CaseName());

} // namespace
