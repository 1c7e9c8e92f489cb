// The card seen from its ports, as a program of the card's machine sees it.
#include "machine/vm7400_card.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

// A read of sectors across a track's end, every byte through the data port: the sectors in
// block order, each from its own place in the image.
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
    for (uint32_t k = 0; k < 36; ++k)
        for (size_t i = 0; i < 512; i += 97)
            ASSERT_EQ(data[k * 512 + i], static_cast<uint8_t>((9 + k) * 7 + i))
                << "block " << 9 + k << ", byte " << i;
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
