// Runs one after another on one machine, as on the card's own PC: the card and the 8237 are
// not reset when a program ends, so the next run finds them as the last one left them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "support/host_files.h"
#include "support/test_run.h"

namespace {

using sim::Vm7400Card;
using testing_support::Rig;

constexpr vm7400::LocalTime kClock{1987, 6, 5, 4, 3, 2};
const std::string kPreparation = testing_support::default_preparation("DATA") + "n\n";

std::vector<uint8_t> whole_image(Rig& rig) {
    const sim::Geometry& g = rig.drive(0).geometry();
    return rig.read_block(0, 0, uint32_t{g.cylinders} * g.heads * g.sectors_per_track());
}

// The image a default preparation gives on a machine nobody used before.
const std::vector<uint8_t>& reference_image() {
    static const std::vector<uint8_t> image = [] {
        Rig rig;
        rig.add_drive(0);
        rig.pin_clock(kClock);
        EXPECT_EQ(rig.run(kPreparation), 0);
        return whole_image(rig);
    }();
    return image;
}

// The card's time a default preparation takes on a machine nobody used before.
uint64_t reference_polls() {
    static const uint64_t polls = [] {
        Rig rig;
        rig.add_drive(0);
        rig.pin_clock(kClock);
        EXPECT_EQ(rig.run(kPreparation), 0);
        return rig.machine().polls();
    }();
    return polls;
}

// Whether the run prepared the unit as on a fresh machine, with a proper drive
// characteristics command first and nothing the 8237 or the card would punish.
void expect_prepared_as_fresh(Rig& rig, size_t records_before) {
    const auto& log = rig.machine().card.log();
    bool characteristics = false;
    for (size_t i = records_before; i < log.size() && !characteristics; ++i)
        characteristics = log[i].cdb[0] == Vm7400Card::kOpDriveCharacteristics &&
                          log[i].out.size() == 10 && log[i].status == 0;
    EXPECT_TRUE(characteristics) << "the unit got its drive characteristics";
    EXPECT_EQ(rig.machine().card.protocol_faults(), 0u);
    EXPECT_EQ(rig.machine().memory.strays().total(), 0u);
    EXPECT_EQ(rig.machine().dma.faults().direction_mismatch, 0u);
    EXPECT_TRUE(whole_image(rig) == reference_image()) << "the same drive as a fresh run makes";
}

// Runs the preparation with Ctrl-C at one moment after another until one stops it in the
// middle of a verify write (the 8237 has moved part of the track, the card wants the rest).
bool stop_in_a_verify_write(Rig& rig) {
    for (uint64_t poll = 5000; poll < 5400; poll += 3) {
        rig.new_machine();
        rig.machine().keyboard.schedule(poll, 3);
        if (rig.run(kPreparation) != 1)
            return false;
        if (rig.machine().card.phase() == Vm7400Card::Phase::DataOutDma)
            return true;
    }
    return false;
}

// As above, until one stops it in the middle of a verify read (the 8237 has moved part of
// the track into memory, the card offers the rest).
bool stop_in_a_verify_read(Rig& rig) {
    for (uint64_t poll = 4900; poll < 5300; poll += 7) {
        rig.new_machine();
        rig.machine().keyboard.schedule(poll, 3);
        if (rig.run(kPreparation) != 1)
            return false;
        if (rig.machine().card.phase() == Vm7400Card::Phase::DataInDma)
            return true;
    }
    return false;
}

TEST(SuccessiveRuns, ACardLeftInAReadsDataPhaseIsDrainedBeforeTheNextRunsFirstCommand) {
    Rig rig;
    rig.add_drive(0);
    rig.pin_clock(kClock);
    ASSERT_TRUE(stop_in_a_verify_read(rig));
    size_t before = rig.machine().card.log().size();
    // A guard, counted in the card's time: a run that never brings the card back to idle
    // would ask it for ever. Far past what a whole preparation takes, the card goes silent
    // and a Ctrl-C waiting there ends the run.
    uint64_t guard = rig.machine().polls() + 20 * reference_polls();
    rig.machine().card.set_tick_limit(guard);
    rig.machine().keyboard.schedule(guard, 3);

    EXPECT_EQ(rig.run(kPreparation), 0) << rig.output().substr(rig.output().size() - 200);
    // The read left behind was taken to its end (its bytes dropped) and its status taken.
    const auto& log = rig.machine().card.log();
    ASSERT_GT(log.size(), before);
    EXPECT_EQ(log[before].cdb[0], Vm7400Card::kOpRead);
    EXPECT_EQ(log[before].status, 0);
    expect_prepared_as_fresh(rig, before + 1);
}

TEST(SuccessiveRuns, ACardLeftInAWritesDataPhaseIsSettledBeforeTheNextRunsFirstCommand) {
    // Ctrl-C in the middle of a verify write: the card still wants the rest of the track.
    Rig rig;
    rig.add_drive(0);
    rig.pin_clock(kClock);
    ASSERT_TRUE(stop_in_a_verify_write(rig));
    EXPECT_TRUE(rig.machine().dma.masked(3)) << "the program masked the channel as it ended";
    size_t before = rig.machine().card.log().size();

    EXPECT_EQ(rig.run(kPreparation), 0) << rig.output().substr(rig.output().size() - 200);
    // The write left behind was completed first and its status taken, not mistaken for
    // the answer to the new run's first command.
    const auto& log = rig.machine().card.log();
    ASSERT_GT(log.size(), before);
    EXPECT_EQ(log[before].cdb[0], Vm7400Card::kOpWrite);
    EXPECT_EQ(log[before].status, 0);
    expect_prepared_as_fresh(rig, before + 1);
}

TEST(SuccessiveRuns, AChannelLeftUnmaskedIsMaskedBeforeItServesTheNextRun) {
    // Another program left channel 3 unmasked, pointed at the start of the data segment
    // (the program's static records) and set to write into memory.
    Rig rig;
    rig.add_drive(0);
    rig.pin_clock(kClock);
    sim::Machine& machine = rig.machine();
    uint32_t physical = machine.memory.physical_base();
    machine.out(0x0C, 0);
    machine.out(0x0B, 0x47);
    machine.out(0x06, static_cast<uint8_t>(physical));
    machine.out(0x06, static_cast<uint8_t>(physical >> 8));
    machine.out(0x82, static_cast<uint8_t>(physical >> 16));
    machine.out(0x07, 0xFF);
    machine.out(0x07, 0xFF);
    machine.out(0x0A, 3);
    EXPECT_EQ(rig.run(kPreparation), 0);
    expect_prepared_as_fresh(rig, 0);
}

TEST(SuccessiveRuns, AFormatLeftRunningIsWaitedForAndItsStatusTaken) {
    Rig rig;
    rig.add_drive(0);
    rig.pin_clock(kClock);
    rig.machine().keyboard.schedule(400, 3); // in the middle of the format
    ASSERT_EQ(rig.run(kPreparation), 1);
    ASSERT_EQ(rig.machine().card.phase(), Vm7400Card::Phase::Busy);
    size_t before = rig.machine().card.log().size();
    EXPECT_EQ(rig.run(kPreparation), 0);
    expect_prepared_as_fresh(rig, before);
}

// The rest of a write left half done is zeros, whatever unit the next run serves: here
// unit 0's verify write is cut off, and the next run prepares unit 1 only.
TEST(SuccessiveRuns, TheRestOfAWriteLeftHalfDoneIsZeros) {
    Rig rig;
    rig.add_drive(0);
    rig.add_drive(1, sim::Geometry{20, 2, 512});
    rig.pin_clock(kClock);
    ASSERT_TRUE(stop_in_a_verify_write(rig));
    size_t before = rig.machine().card.log().size();
    EXPECT_EQ(rig.run("n\ny\n" + testing_support::small_drive_answers() + "n\n"), 0);
    const auto& log = rig.machine().card.log();
    ASSERT_GT(log.size(), before);
    ASSERT_EQ(log[before].cdb[0], Vm7400Card::kOpWrite);
    ASSERT_EQ(log[before].cdb[1] >> 5, 0) << "unit 0's write";
    uint32_t block = uint32_t{log[before].cdb[2]} << 8 | log[before].cdb[3];
    std::vector<uint8_t> track = rig.read_block(0, block, 18);
    size_t moved = 0;
    while (moved < track.size() && track[moved] == (moved % 2 == 0 ? 0xB6 : 0xD9))
        ++moved;
    EXPECT_LT(moved, track.size()) << "cut off before its end";
    EXPECT_EQ(std::count(track.begin() + static_cast<long>(moved), track.end(), 0),
              static_cast<long>(track.size() - moved))
        << "after " << moved << " bytes of the pattern";
}

} // namespace
