// The card seen from its ports, as a program of the card's machine sees it.
#include "machine/vm7400_card.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "support/test_run.h"

namespace {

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
