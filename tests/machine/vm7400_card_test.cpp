// The card seen from its ports, as a program of the card's machine sees it.
#include "machine/vm7400_card.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "support/case_names.h"
#include "support/test_run.h"

namespace {

using sim::Dma8237;
using sim::Machine;
using sim::Vm7400Card;
using testing_support::TempDir;

constexpr uint8_t kPhase =
    Vm7400Card::kStatusRequest | Vm7400Card::kStatusToCard | Vm7400Card::kStatusCommand;

// Polls the status port until the card shows `phase` (false after a million polls).
bool wait_for(Machine& machine, uint8_t phase) {
    for (int polls = 0; polls < 1000000; ++polls)
        if ((machine.in(Vm7400Card::kStatusPort)&kPhase) == phase)
            return true;
    return false;
}

// Sends a command's six bytes, then gives its data phase `out` (a write) or takes it into
// `in` (a read) through the data port; the completion status byte.
uint8_t run_command(Machine& machine, const uint8_t (&cdb)[6], const std::vector<uint8_t>& out,
                    std::vector<uint8_t>* in) {
    for (uint8_t byte : cdb) {
        EXPECT_TRUE(wait_for(machine, kPhase));
        machine.out(Vm7400Card::kDataPort, byte);
    }
    size_t given = 0;
    for (;;) {
        uint8_t status = machine.in(Vm7400Card::kStatusPort)&kPhase;
        if (status == (Vm7400Card::kStatusRequest | Vm7400Card::kStatusCommand))
            break;
        if (status == (Vm7400Card::kStatusRequest | Vm7400Card::kStatusToCard) &&
            given < out.size())
            machine.out(Vm7400Card::kDataPort, out[given++]);
        else if (status == Vm7400Card::kStatusRequest && in != nullptr)
            in->push_back(machine.in(Vm7400Card::kDataPort));
        if (given + (in != nullptr ? in->size() : 0) > 1 << 20) {
            ADD_FAILURE() << "the data phase does not end";
            return 0xFF;
        }
    }
    return machine.in(Vm7400Card::kDataPort);
}

// A read of exactly the sectors the last write left in the card's track buffer is given
// from the buffer, without the host (here the image is cut short under the card after the
// write); the buffer holds nothing after it, and the next read of them, or of any one of
// them, goes to the host.
TEST(Vm7400Card, TheSectorsOfTheLastWriteAreReadFromTheTrackBufferOnce) {
    TempDir dir;
    std::string error;
    sim::Geometry geometry{20, 2, 512};
    auto drive = sim::DriveImage::open(dir.file("d.img"), &geometry, &error);
    ASSERT_TRUE(drive) << error;
    Machine machine;
    machine.card.attach(0, drive.get());
    std::vector<uint8_t> track(18 * 512);
    for (size_t i = 0; i < track.size(); ++i)
        track[i] = static_cast<uint8_t>(i * 13 + 5);
    const uint8_t write[6] = {Vm7400Card::kOpWrite, 0, 0, 18, 18, 0}; // track 1
    ASSERT_EQ(run_command(machine, write, track, nullptr), 0);
    ASSERT_EQ(::truncate(dir.file("d.img").c_str(), 18 * 512), 0);
    const uint8_t read[6] = {Vm7400Card::kOpRead, 0, 0, 18, 18, 0};
    std::vector<uint8_t> back;
    EXPECT_EQ(run_command(machine, read, {}, &back), 0);
    EXPECT_TRUE(back == track) << "not the bytes written";
    back.clear();
    EXPECT_NE(run_command(machine, read, {}, &back), 0) << "read from the buffer twice";
    EXPECT_EQ(machine.card.last_failure().code, Vm7400Card::kSenseHostError);
    // Nor does any part of them stay in the buffer.
    const uint8_t first_sector[6] = {Vm7400Card::kOpRead, 0, 0, 18, 1, 0};
    back.clear();
    EXPECT_NE(run_command(machine, first_sector, {}, &back), 0) << "a sector from the buffer";
}

// A format of a drive set up with fewer heads than it has (its characteristics say one of
// two): every track of the head in use gets the fill, and the other head's tracks, which
// lie between them in the image, keep their bytes.
TEST(Vm7400Card, AFormatOfFewerHeadsThanTheDriveHasLeavesTheOthersTracks) {
    TempDir dir;
    std::string error;
    sim::Geometry geometry{20, 2, 512};
    auto drive = sim::DriveImage::open(dir.file("d.img"), &geometry, &error);
    ASSERT_TRUE(drive) << error;
    ASSERT_TRUE(drive->fill_sectors(0, static_cast<uint32_t>(geometry.sectors()), 0x11));
    Machine machine;
    machine.card.attach(0, drive.get());
    // Bytes 3 and 4-5: the heads and the cylinders, each less one.
    const uint8_t characteristics[6] = {Vm7400Card::kOpDriveCharacteristics, 0, 0, 0, 0, 0};
    ASSERT_EQ(run_command(machine, characteristics, {0, 0, 0, 0, 0, 19, 0, 0, 0, 0}, nullptr), 0);
    const uint8_t format[6] = {Vm7400Card::kOpFormatDrive, 0, 0, 0, 0, 0};
    ASSERT_EQ(run_command(machine, format, {}, nullptr), 0);
    std::vector<uint8_t> track(18 * 512);
    for (uint16_t cylinder = 0; cylinder < 20; ++cylinder) {
        for (uint16_t head = 0; head < 2; ++head) {
            ASSERT_TRUE(drive->read_sectors((cylinder * 2u + head) * 18u, 18, track.data()));
            uint8_t expected = head == 0 ? Vm7400Card::kFormatFill : 0x11;
            EXPECT_EQ(std::count(track.begin(), track.end(), expected), 18 * 512)
                << "cylinder " << cylinder << ", head " << head;
        }
    }
}

// A read of sectors across a track's end, every byte through the data port: the sectors in
// block order, each from its own place in the image (a track's alternate's, for a track
// that has one).
TEST(Vm7400Card, AReadAcrossTracksGivesItsSectorsInBlockOrder) {
    TempDir dir;
    std::string error;
    sim::Geometry geometry{20, 2, 512};
    auto drive = sim::DriveImage::open(dir.file("d.img"), &geometry, &error);
    ASSERT_TRUE(drive) << error;
    std::vector<uint8_t> sector(512);
    for (uint32_t s = 0; s < geometry.sectors(); ++s) {
        for (size_t i = 0; i < sector.size(); ++i)
            sector[i] = static_cast<uint8_t>(s * 7 + i);
        ASSERT_TRUE(drive->write_sectors(s, 1, sector.data()));
    }
    Machine machine;
    machine.card.attach(0, drive.get());
    // Track 1 (cylinder 0, head 1) is served by its alternate, cylinder 19 head 1, whose
    // sectors lie far from track 0's end in the image.
    ASSERT_TRUE(drive->assign_alternate({0, 1}, {19, 1}));
    // Blocks 9 to 44: the second half of track 0, all of track 1, the first half of track 2.
    const uint8_t cdb[6] = {Vm7400Card::kOpRead, 0, 0, 9, 36, 0};
    for (uint8_t byte : cdb) {
        ASSERT_TRUE(wait_for(machine, kPhase));
        machine.out(Vm7400Card::kDataPort, byte);
    }
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t status = machine.in(Vm7400Card::kStatusPort)&kPhase;
        if (status == (Vm7400Card::kStatusRequest | Vm7400Card::kStatusCommand))
            break;
        if (status == Vm7400Card::kStatusRequest)
            data.push_back(machine.in(Vm7400Card::kDataPort));
        ASSERT_LT(data.size(), 36u * 512 + 1);
    }
    EXPECT_EQ(machine.in(Vm7400Card::kDataPort), 0) << "the completion status";
    ASSERT_EQ(data.size(), 36u * 512);
    for (uint32_t k = 0; k < 36; ++k) {
        uint32_t block = 9 + k;
        uint32_t in_image = block >= 18 && block < 36 ? (19 * 2 + 1) * 18 + block - 18 : block;
        for (size_t i = 0; i < 512; i += 97)
            ASSERT_EQ(data[k * 512 + i], static_cast<uint8_t>(in_image * 7 + i))
                << "block " << block << ", byte " << i;
    }
}

// A write of sectors across two track ends, every byte through the data port, the middle
// track on an alternate: each sector lands in its own place, the middle track's on the
// alternate and none on the bad track itself.
TEST(Vm7400Card, AWriteAcrossTracksPutsEachSectorInItsPlace) {
    TempDir dir;
    std::string error;
    sim::Geometry geometry{20, 2, 512};
    auto drive = sim::DriveImage::open(dir.file("d.img"), &geometry, &error);
    ASSERT_TRUE(drive) << error;
    ASSERT_TRUE(drive->assign_alternate(sim::Track{0, 1}, sim::Track{19, 1}));
    Machine machine;
    machine.card.attach(0, drive.get());
    // Blocks 9 to 44: the second half of track 0, all of track 1, the first half of track 2.
    const uint8_t cdb[6] = {Vm7400Card::kOpWrite, 0, 0, 9, 36, 0};
    for (uint8_t byte : cdb) {
        ASSERT_TRUE(wait_for(machine, kPhase));
        machine.out(Vm7400Card::kDataPort, byte);
    }
    for (uint32_t k = 0; k < 36u * 512; ++k) {
        ASSERT_TRUE(wait_for(machine, Vm7400Card::kStatusRequest | Vm7400Card::kStatusToCard));
        machine.out(Vm7400Card::kDataPort, static_cast<uint8_t>(k / 512 + 1));
    }
    ASSERT_TRUE(wait_for(machine, Vm7400Card::kStatusRequest | Vm7400Card::kStatusCommand));
    EXPECT_EQ(machine.in(Vm7400Card::kDataPort), 0) << "the completion status";
    std::vector<uint8_t> sector(512);
    auto first_byte = [&](uint64_t physical) {
        EXPECT_TRUE(drive->read_sectors(physical, 1, sector.data()));
        return sector[0];
    };
    for (uint32_t block = 9; block < 45; ++block) {
        bool on_alternate = block >= 18 && block < 36;
        uint64_t physical = on_alternate ? (19 * 2 + 1) * 18 + (block - 18) : block;
        EXPECT_EQ(first_byte(physical), block - 9 + 1) << "block " << block;
        if (on_alternate) {
            EXPECT_EQ(first_byte(block), 0) << "the bad track's own sector " << block;
        }
    }
}

// A read the host cannot serve (the image was cut short under the card): the command ends
// in error, its sense names the host and the block, and the failure keeps the host's cause.
TEST(Vm7400Card, ATrackTheHostCannotReadIsAHostErrorWithItsCause) {
    TempDir dir;
    std::string error;
    sim::Geometry geometry{20, 2, 512};
    auto drive = sim::DriveImage::open(dir.file("d.img"), &geometry, &error);
    ASSERT_TRUE(drive) << error;
    ASSERT_EQ(::truncate(dir.file("d.img").c_str(), 18 * 512), 0);
    Machine machine;
    machine.card.attach(0, drive.get());
    errno = ENOENT; // a cause left over from elsewhere is not the read's
    const uint8_t cdb[6] = {Vm7400Card::kOpRead, 0, 0, 18, 18, 0}; // track 1
    for (uint8_t byte : cdb) {
        ASSERT_TRUE(wait_for(machine, kPhase));
        machine.out(Vm7400Card::kDataPort, byte);
    }
    size_t data = 0;
    for (;;) {
        uint8_t status = machine.in(Vm7400Card::kStatusPort)&kPhase;
        if (status == (Vm7400Card::kStatusRequest | Vm7400Card::kStatusCommand))
            break;
        if (status == Vm7400Card::kStatusRequest) {
            machine.in(Vm7400Card::kDataPort);
            ++data;
        }
        ASSERT_LT(data, 18u * 512 + 1);
    }
    EXPECT_NE(machine.in(Vm7400Card::kDataPort), 0) << "the completion status";
    const Vm7400Card::Failure& failure = machine.card.last_failure();
    EXPECT_TRUE(failure.happened);
    EXPECT_EQ(failure.code, Vm7400Card::kSenseHostError);
    EXPECT_TRUE(failure.with_address);
    EXPECT_EQ(failure.block, 18u);
    EXPECT_EQ(failure.host_error, EIO);
}

} // namespace

namespace {

// A command's trace line, which the live map reads back: each part a command has, and no
// part it has not. A transfer cut short after a byte still gives its count.
TEST(Vm7400Card, ACommandsTraceLineHasEveryPartItHasAndNoOther) {
    struct Row {
        Vm7400Card::CommandRecord record;
        const char* line;
    };
    const Row rows[] = {
        {{{0x08, 0x00, 0x00, 0x12, 0x12, 0xC0}, {}, {}, 0, 9216, 0x00, 0},
         "cdb=08 00 00 12 12 C0 dma-in=9216 status=00"},
        {{{0x0A, 0x20, 0x00, 0x00, 0x01, 0x00}, {}, {}, 1, 0, 0x02, 0},
         "cdb=0A 20 00 00 01 00 dma-out=1 status=02"},
        {{{0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, {0x30, 0x00, 0x00, 0x00}, 0, 0, 0x00, 0},
         "cdb=03 00 00 00 00 00 in=30 00 00 00 status=00"},
        {{{0x0C, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x01, 0x32}, {}, 0, 0, -1, 0},
         "cdb=0C 00 00 00 00 00 out=01 32 status=--"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Vm7400Card::format_record(row.record), row.line);
}

} // namespace

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A command the card checks before it moves any data, on a drive of `geometry` at unit 0
// (unit 2 has none), after `characteristics` (the ten bytes, when given) and with
// `defects` on its tracks. A refused command ends with the completion error, leaves the
// sense (code in byte 0, with bit 7 when the command's block is in bytes 1-3) and the
// failure's words, and changes no byte of the image; a command taken ends with status 0.
struct CheckCase {
    const char* name;
    sim::Geometry geometry;
    std::vector<uint8_t> characteristics;
    std::vector<std::pair<sim::Track, Vm7400Card::Defect>> defects;
    std::array<uint8_t, 6> cdb;
    std::vector<uint8_t> out;
    uint8_t sense0; // 0: the command is taken
    const char* words;
};

std::string case_name(const CheckCase& c) {
    return c.name;
}

void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << case_name(c);
}

class CardChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CardChecks, RefuseWhatTheDriveCannotTakeAndNothingElse) {
    const CheckCase& row = GetParam();
    TempDir dir;
    std::string error;
    auto drive = sim::DriveImage::open(dir.file("d.img"), &row.geometry, &error);
    ASSERT_TRUE(drive) << error;
    ASSERT_TRUE(drive->fill_sectors(0, static_cast<uint32_t>(row.geometry.sectors()), 0x3C));
    ASSERT_TRUE(drive->flush());
    Machine machine;
    machine.card.attach(0, drive.get());
    for (const auto& [track, defect] : row.defects)
        machine.card.add_defect(0, track, defect);
    if (!row.characteristics.empty()) {
        const uint8_t characteristics[6] = {Vm7400Card::kOpDriveCharacteristics, 0, 0, 0, 0, 0};
        ASSERT_EQ(run_command(machine, characteristics, row.characteristics, nullptr), 0);
    }
    const std::string before = file_bytes(dir.file("d.img"));
    uint32_t written = 0;
    machine.card.observe_writes([&](const Vm7400Card::WrittenRun& run) { written += run.count; });
    uint8_t cdb[6];
    std::copy(row.cdb.begin(), row.cdb.end(), cdb);
    std::vector<uint8_t> in;
    uint8_t status = run_command(machine, cdb, row.out, &in);
    if (row.sense0 == 0) {
        EXPECT_EQ(status, 0) << Vm7400Card::describe_sense(machine.card.last_failure().code);
        EXPECT_FALSE(machine.card.last_failure().happened);
        if (row.cdb[0] == Vm7400Card::kOpWrite) {
            EXPECT_EQ(written, row.cdb[4]);
        }
        if (row.cdb[0] == Vm7400Card::kOpRead) {
            EXPECT_EQ(in.size(), size_t{row.cdb[4]} * row.geometry.sector_size);
        }
        if (row.cdb[0] == Vm7400Card::kOpFormatDrive) {
            EXPECT_EQ(written, row.geometry.sectors()) << "not every track formatted";
        }
        if (row.cdb[0] == Vm7400Card::kOpAssignAlternate) {
            EXPECT_EQ(drive->alternates().size(), 1u);
        }
        return;
    }
    EXPECT_EQ(status, Vm7400Card::kCompletionError);
    EXPECT_TRUE(in.empty()) << "data came before the refusal";
    EXPECT_EQ(written, 0u);
    ASSERT_TRUE(drive->flush());
    EXPECT_TRUE(file_bytes(dir.file("d.img")) == before) << "the image changed";
    EXPECT_TRUE(drive->alternates().empty());
    const Vm7400Card::Failure& failure = machine.card.last_failure();
    EXPECT_TRUE(failure.happened);
    EXPECT_EQ(failure.unit, row.cdb[1] >> 5);
    EXPECT_STREQ(Vm7400Card::describe_sense(failure.code), row.words);
    const uint8_t sense_cdb[6] = {Vm7400Card::kOpRequestSense, row.cdb[1], 0, 0, 0, 0};
    std::vector<uint8_t> sense;
    EXPECT_EQ(run_command(machine, sense_cdb, {}, &sense), 0);
    EXPECT_EQ(sense, (std::vector<uint8_t>{row.sense0, row.cdb[1], row.cdb[2], row.cdb[3]}));
    EXPECT_EQ(failure.with_address, (row.sense0 & 0x80) != 0);
}

const sim::Geometry kDrive{20, 2, 512}; // 720 blocks, 36 a cylinder
const std::vector<uint8_t> kSector(512, 0x77);
// Drive characteristics: heads and cylinders, each less one, in bytes 3 and 4-5.
std::vector<uint8_t> characteristics(uint8_t last_head, uint16_t last_cylinder) {
    return {0,
            0,
            0,
            last_head,
            static_cast<uint8_t>(last_cylinder >> 8),
            static_cast<uint8_t>(last_cylinder),
            0,
            0,
            0,
            0};
}
constexpr uint8_t kRead = Vm7400Card::kOpRead;
constexpr uint8_t kWrite = Vm7400Card::kOpWrite;
constexpr uint8_t kAssign = Vm7400Card::kOpAssignAlternate;
constexpr const char* kIllegal = "illegal block address: beyond the drive";
constexpr const char* kField = "invalid field in the command";
using Defect = Vm7400Card::Defect;

INSTANTIATE_TEST_SUITE_P(
    Vm7400Card, CardChecks,
    ::testing::Values(
        CheckCase{
            "AnUnknownOpcode", kDrive, {}, {}, {0x0C, 0, 0, 5, 1, 0}, {}, 0x20, "invalid command"},
        CheckCase{"AReadOfAUnitWithoutADrive",
                  kDrive,
                  {},
                  {},
                  {kRead, 0x40, 0, 5, 1, 0},
                  {},
                  0x04,
                  "not ready: no drive at this unit"},
        CheckCase{"AFormatOfAUnitWithoutADrive",
                  kDrive,
                  {},
                  {},
                  {Vm7400Card::kOpFormatDrive, 0x40, 0, 0, 0, 0},
                  {},
                  0x04,
                  "not ready: no drive at this unit"},
        CheckCase{"AReadOfNoSectors", kDrive, {}, {}, {kRead, 0, 0, 5, 0, 0}, {}, 0xA4, kField},
        CheckCase{"AWriteOfNoSectors", kDrive, {}, {}, {kWrite, 0, 0, 5, 0, 0}, {}, 0xA4, kField},
        CheckCase{"AReadOfTheLastBlock", kDrive, {}, {}, {kRead, 0, 0x02, 0xCF, 1, 0}, {}, 0, ""},
        CheckCase{"AReadOfTheBlockPastTheLast",
                  kDrive,
                  {},
                  {},
                  {kRead, 0, 0x02, 0xD0, 1, 0},
                  {},
                  0xA1,
                  kIllegal},
        CheckCase{"AReadRunningPastTheLastBlock",
                  kDrive,
                  {},
                  {},
                  {kRead, 0, 0x02, 0xCF, 2, 0},
                  {},
                  0xA1,
                  kIllegal},
        CheckCase{
            "AWriteOfTheLastBlock", kDrive, {}, {}, {kWrite, 0, 0x02, 0xCF, 1, 0}, kSector, 0, ""},
        CheckCase{"AWriteRunningPastTheLastBlock",
                  kDrive,
                  {},
                  {},
                  {kWrite, 0, 0x02, 0xCF, 2, 0},
                  std::vector<uint8_t>(1024, 0x77),
                  0xA1,
                  kIllegal},
        // Bits 20-16 of the block address are counted.
        CheckCase{"AWriteOfABlockPast64K",
                  kDrive,
                  {},
                  {},
                  {kWrite, 0x01, 0, 0, 1, 0},
                  kSector,
                  0xA1,
                  kIllegal},
        // 33 sectors of 256 bytes a track: 1320 blocks.
        CheckCase{"AReadOfTheLastSmallSector",
                  {20, 2, 256},
                  {},
                  {},
                  {kRead, 0, 0x05, 0x27, 1, 0},
                  {},
                  0,
                  ""},
        CheckCase{"AReadPastTheLastSmallSector",
                  {20, 2, 256},
                  {},
                  {},
                  {kRead, 0, 0x05, 0x28, 1, 0},
                  {},
                  0xA1,
                  kIllegal},
        // Characteristics of fewer cylinders than the drive has: the drive ends at theirs.
        CheckCase{"AReadOfTheLastCylinderSetUp",
                  kDrive,
                  characteristics(1, 9),
                  {},
                  {kRead, 0, 0x01, 0x67, 1, 0},
                  {},
                  0,
                  ""},
        CheckCase{"AReadPastTheCylindersSetUp",
                  kDrive,
                  characteristics(1, 9),
                  {},
                  {kRead, 0, 0x01, 0x68, 1, 0},
                  {},
                  0xA1,
                  kIllegal},
        // More cylinders than the drive has: the drive's own end holds.
        CheckCase{"AReadPastTheDrivesCylindersSetUpForMore",
                  kDrive,
                  characteristics(1, 29),
                  {},
                  {kRead, 0, 0x02, 0xD0, 1, 0},
                  {},
                  0xA1,
                  kIllegal},
        // The most cylinders characteristics can give, 65536 (last 0xFFFF): the drive's own.
        CheckCase{"AReadOfTheLastBlockSetUpForTheMostCylinders",
                  kDrive,
                  characteristics(1, 0xFFFF),
                  {},
                  {kRead, 0, 0x02, 0xCF, 1, 0},
                  {},
                  0,
                  ""},
        CheckCase{"AFormatSetUpForTheMostCylinders",
                  kDrive,
                  characteristics(1, 0xFFFF),
                  {},
                  {Vm7400Card::kOpFormatDrive, 0, 0, 0, 0, 0},
                  {},
                  0,
                  ""},
        // The cylinders' high byte: 258 of a drive's 300.
        CheckCase{"AReadOfCylinder257SetUp",
                  {300, 1, 512},
                  characteristics(0, 0x0101),
                  {},
                  {kRead, 0, 0x12, 0x23, 1, 0},
                  {},
                  0,
                  ""},
        CheckCase{"AReadOfCylinder258SetUpFor258",
                  {300, 1, 512},
                  characteristics(0, 0x0101),
                  {},
                  {kRead, 0, 0x12, 0x24, 1, 0},
                  {},
                  0xA1,
                  kIllegal},
        // Three heads set up on a drive of two: the block of head 2 is beyond it, the next
        // cylinder's head 0 is not.
        CheckCase{"AReadOfAHeadTheDriveHasNot",
                  kDrive,
                  characteristics(2, 19),
                  {},
                  {kRead, 0, 0, 36, 1, 0},
                  {},
                  0xA1,
                  kIllegal},
        CheckCase{"AReadOfTheNextCylindersFirstHead",
                  kDrive,
                  characteristics(2, 19),
                  {},
                  {kRead, 0, 0, 54, 1, 0},
                  {},
                  0,
                  ""},
        // Assign alternate: both tracks on the drive, and not the same one.
        CheckCase{"AnAlternateForATrackPastTheDrive",
                  kDrive,
                  {},
                  {},
                  {kAssign, 0, 0x02, 0xD0, 0, 0},
                  {0, 0, 18, 0},
                  0xA1,
                  kIllegal},
        CheckCase{"AnAlternatePastTheDrive",
                  kDrive,
                  {},
                  {},
                  {kAssign, 0, 0, 18, 0, 0},
                  {0x00, 0x02, 0xD0, 0},
                  0xA1,
                  kIllegal},
        CheckCase{"AnAlternatePast64K",
                  kDrive,
                  {},
                  {},
                  {kAssign, 0, 0, 18, 0, 0},
                  {0x01, 0x00, 0x00, 0},
                  0xA1,
                  kIllegal},
        CheckCase{"AnAlternateOnTheBadTrackItself",
                  kDrive,
                  {},
                  {},
                  {kAssign, 0, 0, 18, 0, 0},
                  {0x00, 0x00, 20, 0},
                  0xA4,
                  kField},
        // The top bits of the alternate's first byte are not its address's.
        CheckCase{"AnAlternateOnTheLastTrack",
                  kDrive,
                  {},
                  {},
                  {kAssign, 0, 0, 18, 0, 0},
                  {0xE0, 0x02, 0xBC, 0},
                  0,
                  ""},
        // A track's defect refuses the command it is for, and only that one.
        CheckCase{"AReadReachingATrackThatFailsReads",
                  kDrive,
                  {},
                  {{{0, 1}, Defect::FailRead}},
                  {kRead, 0, 0, 10, 18, 0},
                  {},
                  0x91,
                  "data error: a defective track could not be read"},
        CheckCase{"AWriteReachingATrackThatFailsWrites",
                  kDrive,
                  {},
                  {{{0, 1}, Defect::FailWrite}},
                  {kWrite, 0, 0, 35, 1, 0},
                  kSector,
                  0x83,
                  "write fault: a defective track refused the write"},
        CheckCase{"AWriteOfATrackThatFailsReads",
                  kDrive,
                  {},
                  {{{0, 1}, Defect::FailRead}},
                  {kWrite, 0, 0, 18, 1, 0},
                  kSector,
                  0,
                  ""},
        CheckCase{"AReadOfATrackThatFailsWrites",
                  kDrive,
                  {},
                  {{{0, 1}, Defect::FailWrite}},
                  {kRead, 0, 0, 18, 18, 0},
                  {},
                  0,
                  ""}),
    testing_support::CaseName());

} // namespace

namespace {

// What a command after a write of track 1 (unit 0) does to the card's track buffer: a read
// that follows gives what the image holds now, never the buffer's older bytes.
TEST(Vm7400Card, TheTrackBufferNeverGivesBytesTheImageNoLongerHolds) {
    struct Row {
        const char* what;
        std::vector<std::array<uint8_t, 6>> commands; // between the write and the read
        std::vector<uint8_t> out;                     // the data of the last of them
        std::array<uint8_t, 6> read;
        int unit;
        uint64_t physical; // where the read's sectors lie in that unit's image
    };
    const Row rows[] = {
        {"a format",
         {{Vm7400Card::kOpFormatDrive, 0, 0, 0, 0, 0}},
         {},
         {kRead, 0, 0, 18, 18, 0},
         0,
         18},
        {"a write of three tracks over it",
         {{kWrite, 0, 0, 9, 36, 0}},
         std::vector<uint8_t>(36 * 512, 0x99),
         {kRead, 0, 0, 18, 18, 0},
         0,
         18},
        {"an alternate for it, then a read of it",
         {{kAssign, 0, 0, 18, 0, 0}},
         {0x00, 0x02, 0xBC, 0},
         {kRead, 0, 0, 18, 18, 0},
         0,
         38 * 18},
        {"nothing, then a read of another track", {}, {}, {kRead, 0, 0, 0, 18, 0}, 0, 0},
        {"nothing, then a read of its sectors on unit 1",
         {},
         {},
         {kRead, 0x20, 0, 18, 18, 0},
         1,
         18},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        std::string error;
        std::unique_ptr<sim::DriveImage> drives[2];
        Machine machine;
        for (int unit = 0; unit < 2; ++unit) {
            std::string name = dir.file(unit == 0 ? "d0.img" : "d1.img");
            drives[unit] = sim::DriveImage::open(name, &kDrive, &error);
            ASSERT_TRUE(drives[unit]) << error;
            for (uint32_t s = 0; s < kDrive.sectors(); ++s)
                ASSERT_TRUE(drives[unit]->fill_sectors(s, 1, static_cast<uint8_t>(s + 40 * unit)));
            machine.card.attach(unit, drives[unit].get());
        }
        const uint8_t write[6] = {kWrite, 0, 0, 18, 18, 0};
        ASSERT_EQ(run_command(machine, write, std::vector<uint8_t>(18 * 512, 0xA5), nullptr), 0);
        for (size_t c = 0; c < row.commands.size(); ++c) {
            uint8_t cdb[6];
            std::copy(row.commands[c].begin(), row.commands[c].end(), cdb);
            bool last = c + 1 == row.commands.size();
            ASSERT_EQ(run_command(machine, cdb, last ? row.out : std::vector<uint8_t>{}, nullptr),
                      0);
        }
        uint8_t read[6];
        std::copy(row.read.begin(), row.read.end(), read);
        std::vector<uint8_t> back;
        ASSERT_EQ(run_command(machine, read, {}, &back), 0);
        std::vector<uint8_t> image(back.size());
        ASSERT_TRUE(drives[row.unit]->read_sectors(row.physical, row.read[4], image.data()));
        EXPECT_TRUE(back == image) << "not the image's bytes";
        EXPECT_NE(std::count(back.begin(), back.end(), 0xA5), static_cast<long>(back.size()))
            << "the bytes of the write";
    }
}

// Bytes given or asked for at the data port in a phase that has none go nowhere: the card
// counts the fault, gives the open bus's 0xFF, and stays where it was.
TEST(Vm7400Card, ADataByteOutOfPhaseIsAFaultAndChangesNothing) {
    TempDir dir;
    std::string error;
    auto drive = sim::DriveImage::open(dir.file("d.img"), &kDrive, &error);
    ASSERT_TRUE(drive) << error;
    Machine machine;
    machine.card.attach(0, drive.get());
    EXPECT_EQ(machine.in(Vm7400Card::kDataPort), 0xFF) << "a status byte before any command";
    EXPECT_EQ(machine.card.protocol_faults(), 1u);
    EXPECT_EQ(machine.card.phase(), Vm7400Card::Phase::Command);
    const uint8_t set_up[6] = {Vm7400Card::kOpDriveCharacteristics, 0, 0, 0, 0, 0};
    for (uint8_t byte : set_up)
        machine.out(Vm7400Card::kDataPort, byte);
    EXPECT_EQ(machine.in(Vm7400Card::kDataPort), 0xFF) << "a byte in while the card wants one";
    EXPECT_EQ(machine.card.protocol_faults(), 2u);
    for (uint8_t byte : characteristics(0, 9))
        machine.out(Vm7400Card::kDataPort, byte);
    ASSERT_EQ(machine.card.phase(), Vm7400Card::Phase::Status);
    machine.out(Vm7400Card::kDataPort, kRead); // not a command: the status is still offered
    EXPECT_EQ(machine.card.protocol_faults(), 3u);
    EXPECT_EQ(machine.card.phase(), Vm7400Card::Phase::Status);
    EXPECT_EQ(machine.in(Vm7400Card::kDataPort), 0x00);
    EXPECT_EQ(machine.card.command_bytes(), 0u);
    EXPECT_EQ(machine.card.address_heads(0), 1);
}

} // namespace

namespace {

// A read or write whose DMA count is shorter than the command's sectors: at terminal count
// the card ends the command with "cut short", its sense with the command's block; a write so
// ended puts none of its sectors on the image. A count of exactly the sectors, or more, is a
// whole transfer.
TEST(Vm7400Card, ATransferTheDmaCountCutsShortFailsAndWritesNothing) {
    struct Row {
        uint8_t opcode;
        uint16_t count; // the 8237's, one less than the bytes
        bool whole;
    };
    const Row rows[] = {
        {kRead, 1023, true},  {kRead, 1022, false},  {kRead, 511, false},  {kRead, 1024, true},
        {kWrite, 1023, true}, {kWrite, 1022, false}, {kWrite, 511, false}, {kWrite, 1024, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.opcode == kRead ? "read" : "write") + ", count " +
                     std::to_string(row.count));
        TempDir dir;
        std::string error;
        auto drive = sim::DriveImage::open(dir.file("d.img"), &kDrive, &error);
        ASSERT_TRUE(drive) << error;
        ASSERT_TRUE(drive->fill_sectors(0, static_cast<uint32_t>(kDrive.sectors()), 0x3C));
        Machine machine;
        machine.card.attach(0, drive.get());
        uint32_t written = 0;
        machine.card.observe_writes(
            [&](const Vm7400Card::WrittenRun& run) { written += run.count; });
        uint8_t* buffer = machine.memory.allocate(1025); // physical 0x1E000, in page 1
        ASSERT_NE(buffer, nullptr);
        std::fill(buffer, buffer + 1025, 0x6B);
        const uint8_t mode = row.opcode == kRead ? 0x47 : 0x4B; // single, channel 3
        machine.out(Dma8237::kSingleMask, 0x04 | 3);
        machine.out(Dma8237::kClearFlipFlop, 0);
        machine.out(Dma8237::kMode, mode);
        machine.out(Dma8237::kAddress3, 0x00);
        machine.out(Dma8237::kAddress3, 0xE0);
        machine.out(Machine::kPagePorts[3], 0x01);
        machine.out(Dma8237::kCount3, static_cast<uint8_t>(row.count));
        machine.out(Dma8237::kCount3, static_cast<uint8_t>(row.count >> 8));
        const uint8_t cdb[6] = {row.opcode, 0, 0, 20, 2, 0};
        for (uint8_t byte : cdb) {
            ASSERT_TRUE(wait_for(machine, kPhase));
            machine.out(Vm7400Card::kDataPort, byte);
        }
        machine.out(Dma8237::kSingleMask, 3);
        ASSERT_TRUE(wait_for(machine, Vm7400Card::kStatusRequest | Vm7400Card::kStatusCommand));
        uint8_t status = machine.in(Vm7400Card::kDataPort);
        std::vector<uint8_t> sector(1024);
        ASSERT_TRUE(drive->read_sectors(20, 2, sector.data()));
        if (row.whole) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(written, row.opcode == kWrite ? 2u : 0u);
            uint8_t expected = row.opcode == kRead ? 0x3C : 0x6B;
            EXPECT_EQ(std::count(sector.begin(), sector.end(), expected), 1024);
            EXPECT_EQ(std::count(buffer, buffer + 1024, expected), 1024);
            EXPECT_EQ(buffer[1024], 0x6B) << "a byte past the sectors";
            continue;
        }
        EXPECT_EQ(status, Vm7400Card::kCompletionError);
        const Vm7400Card::Failure& failure = machine.card.last_failure();
        EXPECT_EQ(failure.code, Vm7400Card::kSenseCutShort);
        EXPECT_TRUE(failure.with_address);
        EXPECT_EQ(failure.block, 20u);
        EXPECT_STREQ(Vm7400Card::describe_sense(failure.code),
                     "transfer cut short by the DMA controller");
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(std::count(sector.begin(), sector.end(), 0x3C), 1024) << "the image changed";
        EXPECT_EQ(machine.card.phase(), Vm7400Card::Phase::Command) << "after its status";
    }
}

} // namespace
