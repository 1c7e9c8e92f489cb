// Whole preparations of a unit by vm7400init as a process: the trace, the image, the screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::lines_of;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;
using testing_support::utility_binary;

std::string track_command(int opcode, int block, int count, int bytes) {
    char text[96];
    std::snprintf(text, sizeof text, "cdb=%02X %02X %02X %02X %02X C0 %s=%d status=00", opcode,
                  (block >> 16) & 0x1F, (block >> 8) & 0xFF, block & 0xFF, count,
                  opcode == 0x0A ? "dma-out" : "dma-in", bytes);
    return text;
}

bool holds_pattern(const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 2)
        if (bytes[i] != 0xB6 || bytes[i + 1] != 0xD9)
            return false;
    return true;
}

TEST(Preparation, DefaultRunFormatsAndVerifiesEveryTrackInOrder) {
    TempDir dir;
    auto result =
        run_process(utility_binary(), {"--trace", "t.txt"}, "\n\n\n\n\nDATA\n\n", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> trace = lines_of(read_file(dir.file("t.txt")));
    ASSERT_EQ(trace.size(), 2u + 2 * 306 * 8 + 86);
    EXPECT_EQ(trace[0], "cdb=C2 00 00 00 03 00 out=01 01 00 07 01 31 80 00 00 00 status=00");
    EXPECT_EQ(trace[1], "cdb=04 00 00 00 03 00 status=00");
    size_t i = 2;
    for (int cylinder = 0; cylinder < 306; ++cylinder)
        for (int head = 0; head < 8; ++head) {
            int block = (cylinder * 8 + head) * 18;
            ASSERT_EQ(trace[i++], track_command(0x0A, block, 18, 9216)) << cylinder << "/" << head;
            ASSERT_EQ(trace[i++], track_command(0x08, block, 18, 9216)) << cylinder << "/" << head;
        }
    // Only volume writes follow: one block each, with control byte 0.
    for (; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].substr(0, 7), "cdb=0A ") << trace[i];
        EXPECT_EQ(trace[i].substr(16), "01 00 dma-out=512 status=00") << trace[i];
    }
    EXPECT_NE(result.out.find("\033[u\033[K0 bad tracks are recovered..."), std::string::npos);

    // Every track outside the first partition's system area holds the pattern.
    std::string error;
    auto image = sim::DriveImage::open(dir.file("vm7400-unit0.img"), nullptr, &error);
    ASSERT_TRUE(image) << error;
    std::vector<uint8_t> track(9216);
    for (int t = 5; t < 306 * 8; ++t) {
        ASSERT_TRUE(image->read_sectors(uint64_t(t) * 18, 18, track.data()));
        ASSERT_TRUE(holds_pattern(track)) << "track " << t;
    }
}

TEST(Preparation, ADefectiveTrackIsCountedAndServedByItsAlternate) {
    TempDir dir;
    // Edit the heads to 4 to fit the drive; one partition, label BAD.
    std::string input = "\ny\n\n\n\n\n\n\n\n4\n\n\nn\nBAD\n\n";
    auto result = run_process(
        utility_binary(),
        {"--drive", "0=d.img", "--geometry", "0=306x4", "--defect", "0:10:2", "--trace", "t.txt"},
        input, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> trace = lines_of(read_file(dir.file("t.txt")));
    EXPECT_EQ(trace[0], "cdb=C2 00 00 00 03 00 out=01 01 00 03 01 31 80 00 00 00 status=00");
    int assigns = 0;
    for (const std::string& line : trace)
        if (line.rfind("cdb=0E", 0) == 0) {
            EXPECT_EQ(line, "cdb=0E 00 02 F4 03 00 out=00 55 FE 00 status=00");
            ++assigns;
        }
    EXPECT_EQ(assigns, 1);
    EXPECT_NE(result.out.find("\033[u\033[K1 bad tracks are recovered..."), std::string::npos);
    EXPECT_NE(result.out.find("\nSIZE\t\t305\n"), std::string::npos)
        << "the alternate took the top cylinder";
    EXPECT_NE(read_file(dir.file("d.img.drive")).find("alternate 10 2 305 3\n"), std::string::npos);

    // A later run of the card serves (10, 2) from (305, 3).
    std::string error;
    auto image = sim::DriveImage::open(dir.file("d.img"), nullptr, &error);
    ASSERT_TRUE(image) << error;
    sim::Machine machine;
    machine.card.attach(0, image.get());
    std::vector<uint8_t> alternate(9216);
    ASSERT_TRUE(image->read_sectors((305 * 4 + 3) * 18, 18, alternate.data()));
    EXPECT_TRUE(holds_pattern(alternate));
    // Read (10, 2) through the card's ports with the DMA channel pointed at the segment.
    machine.dma.write(0x0C, 0);
    machine.dma.write(0x0B, 0x47);
    // Offset 0x2800 of the default segment is physical 0x20000, the start of a page.
    uint32_t physical = machine.memory.physical_base() + 0x2800;
    machine.dma.write(0x06, uint8_t(physical));
    machine.dma.write(0x06, uint8_t(physical >> 8));
    machine.out(0x82, uint8_t(physical >> 16));
    machine.dma.write(0x07, 0xFF);
    machine.dma.write(0x07, 0x23);
    machine.dma.write(0x0A, 3);
    for (int byte : {0x08, 0x00, 0x02, 0xF4, 0x12, 0xC0})
        machine.out(0x2F0, static_cast<uint8_t>(byte));
    while ((machine.in(0x2F1) & 0x20) == 0) {
    }
    EXPECT_EQ(machine.in(0x2F0), 0x00);
    std::vector<uint8_t> served(machine.memory.segment() + 0x2800,
                                machine.memory.segment() + 0x2800 + 9216);
    EXPECT_EQ(served, alternate);
}

// On a 1023x8 drive the top track, the first alternate, lies at block 147294 (0x23F5E):
// the assign command carries the block's high bits, and the card maps the track there.
TEST(Preparation, AnAlternatePastBlock65535IsAssignedWhereItLies) {
    TempDir dir;
    auto result = run_process(
        utility_binary(),
        {"--drive", "0=big.img", "--geometry", "0=1023x8", "--defect", "0:3:2", "--trace", "t.txt"},
        "\ny\n\n32\n\n\n\n\n\n\n1023\n\nn\nBIG\n\n", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    std::string trace = read_file(dir.file("t.txt"));
    EXPECT_NE(trace.find("cdb=0E 00 01 D4 03 00 out=02 3F 5E 00 status=00\n"), std::string::npos);
    EXPECT_NE(read_file(dir.file("big.img.drive")).find("\nalternate 3 2 1022 7\n"),
              std::string::npos);
}

// A drive prepared again after its bad track was mended: the new format clears the old
// alternate map, so no track of the new volumes is served from the old alternate.
TEST(Preparation, PreparingAgainClearsTheOldAlternates) {
    TempDir dir;
    std::string answers = testing_support::small_drive_answers();
    auto prepare = [&](const std::string& image, std::vector<std::string> extra) {
        std::vector<std::string> options = {"--drive", "0=" + image, "--geometry",
                                            "0=20x2",  "--clock",    "1984-03-03T14:35:42"};
        options.insert(options.end(), extra.begin(), extra.end());
        return run_process(utility_binary(), options, answers, dir.path()).status;
    };
    ASSERT_EQ(prepare("d.img", {"--defect", "0:5:1"}), 0);
    ASSERT_NE(read_file(dir.file("d.img.drive")).find("\nalternate 5 1 19 0\n"), std::string::npos);
    ASSERT_EQ(prepare("d.img", {}), 0);
    ASSERT_EQ(prepare("fresh.img", {}), 0);
    std::string description = read_file(dir.file("d.img.drive"));
    EXPECT_EQ(description.find("alternate"), std::string::npos) << description;
    EXPECT_EQ(description, read_file(dir.file("fresh.img.drive")));
    // Every block as on a drive that never had an alternate: each track holds its own.
    EXPECT_TRUE(read_file(dir.file("d.img")) == read_file(dir.file("fresh.img")));
}

// Unit 7, the last the card addresses, prepared after units 0-6 are declined: every
// command names unit 7, and the drive holds a sound volume.
TEST(Preparation, TheLastUnitIsPreparedLikeTheFirst) {
    TempDir dir;
    std::string answers;
    for (int unit = 0; unit < 7; ++unit)
        answers += "n\ny\n";
    answers += testing_support::small_drive_answers();
    auto result = run_process(
        utility_binary(), {"--drive", "7=seven.img", "--geometry", "7=20x2", "--trace", "t.txt"},
        answers, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Partition for hard disk unit 7"), std::string::npos);
    std::vector<std::string> trace = lines_of(read_file(dir.file("t.txt")));
    ASSERT_GT(trace.size(), 80u);
    for (const std::string& line : trace)
        EXPECT_EQ(line.substr(7, 2), "E0") << line; // unit 7 in bits 7-5 of the second byte
    auto check = testing_support::shell(testing_support::image_tool_binary() + " check seven.img",
                                        dir.path());
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "seven.img: 1 partition checked, no problems\n");
}

TEST(Preparation, SmallerSectorsChosenForALargerSectorDriveHarmNothingElse) {
    // The drive has 512-byte sectors; the operator sets 256. Every track read or written
    // is 33 sectors of the drive's 512 bytes, more than a track buffer holds: the 8237
    // stops at the buffer's end and the card fails the track.
    testing_support::Rig rig;
    rig.add_drive(0, sim::Geometry{306, 8, 512});
    // No track gets an alternate, so partition 0 has its system area on bad tracks: it is
    // not made, and the run ends with a drive error.
    uint16_t status = rig.run("\ny\n\n\n1\n\n\n\n\n\n\n\nn\nSMALL\n\n");
    EXPECT_EQ(status, 2) << rig.output().substr(rig.output().size() - 200);
    EXPECT_NE(rig.output().find("2448 bad tracks are not recovered: no data is kept on them\n"
                                "Partition 0 is not made: cylinder 0, head 0 in its system area"),
              std::string::npos);
    EXPECT_TRUE(rig.commands(0x0A).size() == 306 * 8) << "nothing written but the verify pass";
    EXPECT_EQ(rig.machine().memory.strays().total(), 0u);
    // Every track's write fails: cut short at the buffer's end, or (33-sector tracks
    // counted on an 18-sector drive) beyond the drive. No read follows a failed write.
    int cut_short = 0, beyond = 0;
    for (const auto& record : rig.machine().card.log()) {
        ASSERT_NE(record.cdb[0], 0x08) << "no track was read";
        if (record.cdb[0] == 0x0A && record.cdb[5] == 0xC0) {
            EXPECT_EQ(record.status, 0x08);
            EXPECT_LE(record.dma_out, 9216u);
        }
        if (record.cdb[0] == 0x03) {
            cut_short += (record.in[0] & 0x3F) == 0x30;
            beyond += (record.in[0] & 0x3F) == 0x21;
        }
    }
    EXPECT_EQ(cut_short + beyond, 306 * 8);
    EXPECT_GT(cut_short, 0);
    EXPECT_NE(rig.output().find("0 bad tracks are recovered..."), std::string::npos);
}

TEST(Preparation, ADriveThatIsNotTheCardsDefaultIsNamedOnceBeforeItsUnitsQuestions) {
    // The dialogue starts from the card's defaults whatever drive is attached; the host
    // says so on standard error, once a unit, and the screen is not touched.
    struct Case {
        const char* what;
        sim::Geometry unit0, unit1;
        std::string answers;
        std::string diagnostics;
    };
    const std::string another = "\n\n\n\n\nDATA\ny\nn\n\n"; // unit 0, then unit 1 declined
    const Case cases[] = {
        {"612x4",
         {612, 4, 512},
         {},
         "n\n\n",
         "vm7400init: unit 0's drive is 612 cylinders x 4 heads; the card's defaults are 306 x "
         "8: answer y to 'Assign Disk Parameter' and enter the drive's values\n"},
        {"the default drive", {306, 8, 512}, {}, "n\n\n", ""},
        {"256-byte sectors",
         {306, 8, 256},
         {},
         "n\n\n",
         "vm7400init: unit 0's drive is 306 cylinders x 8 heads, 256-byte sectors; the card's "
         "defaults are 306 x 8, 512-byte sectors: answer y to 'Assign Disk Parameter' and "
         "enter the drive's values\n"},
        {"unit 1 of one head",
         {306, 8, 512},
         {100, 1, 512},
         another,
         testing_support::drive_note(1, 100, 1)},
        // "Format another" is asked with unit 1 next; the answer ends the run, so unit 1 is
        // never offered and its drive never named.
        {"unit 1 of one head, not offered", {306, 8, 512}, {100, 1, 512}, "n\n\n", ""},
        {"1024 cylinders, one more than the form takes",
         {1024, 8, 512},
         {},
         "n\n\n",
         "vm7400init: unit 0's drive is 1024 cylinders x 8 heads; the card's defaults are 306 x "
         "8: answer y to 'Assign Disk Parameter' and enter the drive's values (the form takes "
         "at most 1023 cylinders: cylinder 1023 is left out)\n"},
    };
    for (const Case& c : cases) {
        testing_support::Rig rig;
        rig.add_drive(0, c.unit0);
        if (c.unit1.cylinders != 0)
            rig.add_drive(1, c.unit1);
        rig.run(c.answers);
        EXPECT_EQ(rig.diagnostics(), c.diagnostics) << c.what;
        EXPECT_EQ(rig.output().find("drive is"), std::string::npos) << c.what;
    }
}

TEST(Preparation, TheDefaultsOnALargerDriveEndAtTheFirstAlternate) {
    // 612x4 has as many tracks as 306x8: the format passes, every track the card numbers
    // past head 3 fails, and the first alternate lies beyond the drive.
    TempDir dir;
    auto result = run_process(utility_binary(), {"--drive", "0=d.img", "--geometry", "0=612x4"},
                              "\n\n\n\n\nDATA\n\n", dir.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
              testing_support::drive_note(0, 612, 4));
    EXPECT_NE(result.err.find("illegal block address: beyond the drive"), std::string::npos)
        << result.err;
}

} // namespace
