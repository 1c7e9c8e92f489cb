/*
 * Runs the unit's commands against a simulated machine with two small drives and checks what
 * reaches the controller, what comes back and how the program ends. A test fills the shared
 * command block, sometimes after choosing unit_number, and then run_command sends it, adding
 * request sense when the card reports failure. Results are read from the return value, sense_buf,
 * the trace of commands the card received, or the log of port accesses. Two tests answer the ports
 * through session hooks instead, to script a card byte by byte. Key presses are scheduled ahead,
 * because the keyboard is looked at both before a command and while waiting for the card.
 */
#include "utility/controller/command_execution.h"

#include <gtest/gtest.h>

#include <vector>

#include "machine/machine.h"
#include "seam/session.h"
#include "support/test_run.h"
#include "utility/controller/controller_ports.h"
#include "utility/flow/data_segment.h"
#include "utility/surface/work_buffers.h"

namespace vm7400 {
namespace {

using sim::Vm7400Card;
using testing_support::exit_status;
using testing_support::Rig;
using Kind = Vm7400Card::Misbehaviour::Kind;

constexpr uint8_t CTRL_C = 3;
constexpr uint8_t CTRL_S = 0x13;

// A small drive on unit 0 and unit 1, the session on the rig, the buffers allocated.
struct Bench {
    Rig rig;
    // Both drives are attached before the session is entered.
    Bench() {
        rig.add_drive(0, sim::Geometry{20, 2, 512});
        rig.add_drive(1, sim::Geometry{20, 2, 512});
        rig.enter();
    }
    sim::Machine& machine() { return rig.machine(); }
    std::vector<std::string> trace() { return rig.trace(); }
    // Reads 18 blocks of 512 bytes, 9216 in all, which is the DMA count expected in the trace. The
    // last argument 0 makes a failure come back as -1.
    int16_t read_track0() {
        fill_command_block(OP_READ, 0, 18, 0xC0);
        return run_command(track_read_buf, track_pattern_buf, 0);
    }
    // With the default of -1 a failed command ends the program with status 2, so a test that
    // expects status 1 can tell a Ctrl-C from a drive error.
    int16_t format(int16_t fatal = -1) {
        fill_command_block(OP_FORMAT_DRIVE, 0, 3, 0);
        return run_command(sector_in_buf, sector_out_buf, fatal);
    }
};

// The unit goes in the top three bits of byte 1, above the block address's high bits: unit 3 gives
// 3 << 5 = 0x60, and unit 1 with block 0x10000 gives 0x20 + 0x01 = 0x21.
TEST(RunCommand, AddsTheUnitToByteOne) {
    Bench bench;
    unit_number = 3;
    fill_command_block(OP_FORMAT_DRIVE, 0, 3, 0);
    EXPECT_EQ(run_command(sector_in_buf, sector_out_buf, 0), -1); // no drive at unit 3
    unit_number = 1;
    fill_command_block(OP_READ, 0x10000, 1, 0);
    run_command(sector_in_buf, sector_out_buf, 0);
    std::vector<std::string> trace = bench.trace();
    // Two commands, each followed by a request sense: unit 3 has no drive, and block 0x10000 lies
    // past the 720 blocks of unit 1.
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].substr(0, 21), "cdb=04 60 00 00 03 00");
    EXPECT_EQ(trace[1].substr(0, 21), "cdb=03 60 00 00 03 00") << "sense: bytes 1-5 as failed";
    EXPECT_EQ(trace[2].substr(0, 21), "cdb=08 21 00 00 01 00");
}

// Three bits hold units 0 to 7 only; 8 << 5 would already overflow the byte. The refusal comes
// before any port access, and it returns -1 even though the last argument asks for a fatal end.
TEST(RunCommand, NeverSendsForAUnitAboveSeven) {
    Bench bench;
    bench.machine().record_ports(true);
    for (int16_t unit : {int16_t{8}, int16_t{9}, int16_t{-1}}) {
        unit_number = unit;
        fill_command_block(OP_FORMAT_DRIVE, 0, 3, 0);
        EXPECT_EQ(run_command(sector_in_buf, sector_out_buf, -1), -1);
    }
    EXPECT_TRUE(bench.machine().port_log().empty());
}

TEST(RunCommand, FailureFetchesSenseAndReturnsOrEndsAsAsked) {
    Bench bench;
    // 20 cylinders of 2 heads and 18 sectors make 720 blocks, 0 to 719, so block 720 (0x02D0) is
    // the first that does not exist. It shows as 02 D0 in both the command and the sense.
    fill_command_block(OP_READ, 20 * 2 * 18, 1, 0xC0); // one block past the drive
    EXPECT_EQ(run_command(track_read_buf, track_pattern_buf, 0), -1);
    EXPECT_EQ(bench.rig.screen_output(), "") << "a handled failure prints nothing";
    std::vector<std::string> trace = bench.trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0], "cdb=08 00 02 D0 01 C0 status=08");
    EXPECT_EQ(trace[1], "cdb=03 00 02 D0 01 C0 in=A1 00 02 D0 status=00");
    EXPECT_EQ(sense_buf[0], 0xA1); // address valid, illegal block address
    EXPECT_EQ(sense_buf[3], 0xD0);
    // On unit 1 the sense names the unit in byte 1's top three bits, as the command did.
    unit_number = 1;
    fill_command_block(OP_READ, 20 * 2 * 18, 1, 0xC0);
    EXPECT_EQ(run_command(track_read_buf, track_pattern_buf, 0), -1);
    EXPECT_EQ(bench.trace().back(), "cdb=03 20 02 D0 01 C0 in=A1 20 02 D0 status=00");
    unit_number = 0;

    fill_command_block(OP_READ, 20 * 2 * 18, 1, 0xC0);
    EXPECT_EQ(exit_status([] { run_command(track_read_buf, track_pattern_buf, -1); }), 2);
    EXPECT_EQ(bench.rig.screen_output(), "\nDrive error \n");
    EXPECT_EQ(bench.machine().card.phase(), Vm7400Card::Phase::Command) << "left idle";
}

// 0xF7 has every bit but bit 3 and counts as success, while 0x08 has that bit alone and counts as
// failure.
TEST(RunCommand, CompletionStatusLooksOnlyAtBitThree) {
    // A scripted card: six command bytes, no data, then the given status byte.
    for (uint8_t status : {uint8_t{0xF7}, uint8_t{0x00}, uint8_t{0x08}, uint8_t{0xFF}}) {
        Bench bench;
        int received = 0;
        bool status_phase = false;
        platform::session.port_in_hook = [&](uint16_t port) -> uint8_t {
            if (port == CONTROLLER_STATUS_PORT)
                return status_phase ? 0xA0 : 0xE0;
            if (port == CONTROLLER_DATA_PORT && status_phase) {
                // Taking the status byte returns the card to the command phase, ready for the
                // request sense that may follow.
                status_phase = false;
                return status;
            }
            return 0xFF;
        };
        platform::session.port_out_hook = [&](uint16_t port, uint8_t) {
            // The modulo lets the same hook serve the request sense too, which is another six
            // bytes: 12 received after a failure, 6 after a success.
            if (port == CONTROLLER_DATA_PORT && ++received % 6 == 0)
                status_phase = true;
        };
        fill_command_block(OP_FORMAT_DRIVE, 0, 3, 0);
        EXPECT_EQ(run_command(sector_in_buf, sector_out_buf, 0), (status & 0x08) ? -1 : 0)
            << int{status};
        EXPECT_EQ(received, (status & 0x08) ? 12 : 6) << "a failure sends request sense";
    }
}

// The card's phase decides what is sent, not a count of six: bytes 0E and 12 go out, the other
// four of the command never do, and the next three come from sector_out_buf.
TEST(RunCommand, ACardThatWantsDataEarlyEndsTheCommandPhase) {
    // After two command bytes the card asks for data bytes (host to card), then status.
    Bench bench;
    std::vector<uint8_t> received;
    int state = 0; // 0 command, 1 data, 2 status
    platform::session.port_in_hook = [&](uint16_t port) -> uint8_t {
        if (port == CONTROLLER_STATUS_PORT)
            return state == 0 ? 0xE0 : state == 1 ? 0xC0 : 0xA0;
        state = 0;
        return 0x00;
    };
    platform::session.port_out_hook = [&](uint16_t port, uint8_t value) {
        if (port != CONTROLLER_DATA_PORT)
            return;
        received.push_back(value);
        if (received.size() == 2)
            state = 1;
        if (received.size() == 5)
            state = 2;
    };
    sector_out_buf[0] = 0x11;
    sector_out_buf[1] = 0x22;
    sector_out_buf[2] = 0x33;
    fill_command_block(OP_ASSIGN_ALTERNATE, 0x123456, 3, 0);
    EXPECT_EQ(run_command(sector_in_buf, sector_out_buf, 0), 0);
    EXPECT_EQ(received, (std::vector<uint8_t>{0x0E, 0x12, 0x11, 0x22, 0x33}));
}

TEST(ExecuteCommand, KeyboardBeforeTheCommand) {
    struct Case {
        const char* what;
        std::vector<uint8_t> keys; // all waiting before the command
        // Ctrl-C ends the program with status 1.
        int status;                // -1: the command ran
    };
    const Case cases[] = {
        {"Ctrl-C stops the program", {CTRL_C}, 1},
        {"Ctrl-S then Ctrl-C", {CTRL_S, CTRL_C}, 1},
        {"Ctrl-S then another key goes on", {CTRL_S, 'x'}, -1},
        {"another key is consumed", {'q'}, -1},
    };
    for (const Case& c : cases) {
        Bench bench;
        for (uint8_t key : c.keys)
            bench.machine().keyboard.schedule(0, key);
        bench.machine().record_ports(true);
        int status = exit_status([&] { bench.format(); });
        EXPECT_EQ(status, c.status) << c.what;
        if (c.status == 1) {
            // Nothing reached the card; only the exit's mask of channel 3, after the keys.
            const auto& log = bench.machine().port_log();
            // Each key taken is logged as an entry of its own, so Ctrl-S then Ctrl-C makes two
            // entries plus the mask, three in all.
            ASSERT_EQ(log.size(), c.keys.size() + 1) << c.what;
            EXPECT_EQ(log.back().port, DMA_SINGLE_MASK);
            EXPECT_EQ(log.back().value, DMA_MASK_CH3);
        } else {
            EXPECT_EQ(bench.trace().size(), 1u) << c.what;
        }
        EXPECT_EQ(bench.machine().keyboard.pending(), 0u) << c.what;
    }
}

TEST(ExecuteCommand, CtrlSPausesWithNoControllerAccessUntilTheNextKey) {
    Bench bench;
    bench.machine().keyboard.schedule(0, CTRL_S);
    bench.machine().keyboard.schedule(1000, 'x'); // long after: the pause waits for it
    bench.machine().record_ports(true);
    bench.format();
    EXPECT_EQ(bench.trace().size(), 1u);
    EXPECT_EQ(bench.machine().keyboard.pending(), 0u);
    // The pause touches no port: the key that ends it follows Ctrl-S in the bus log.
    const auto& log = bench.machine().port_log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].port, sim::Machine::kKeyTaken);
    EXPECT_EQ(log[0].value, CTRL_S);
    EXPECT_EQ(log[1].port, sim::Machine::kKeyTaken);
    EXPECT_EQ(log[1].value, 'x');
}

TEST(ExecuteCommand, KeysDuringALongFormatAreConsumedAndCtrlCStops) {
    {
        Bench bench;
        bench.machine().keyboard.schedule(5, 'a');
        // Were Ctrl-S to pause here, 'b' would be the key that ended the pause; instead all three
        // are simply dropped and the format completes.
        bench.machine().keyboard.schedule(6, CTRL_S); // no pause inside a wait
        bench.machine().keyboard.schedule(7, 'b');
        EXPECT_EQ(bench.format(), 0);
        EXPECT_EQ(bench.machine().keyboard.pending(), 0u);
        EXPECT_EQ(bench.trace().back(), "cdb=04 00 00 00 03 00 status=00");
    }
    {
        Bench bench;
        bench.machine().keyboard.schedule(20, CTRL_C);
        EXPECT_EQ(exit_status([&] { bench.format(); }), 1);
        EXPECT_EQ(bench.machine().card.phase(), Vm7400Card::Phase::Busy);
        // The program ended while the card was still busy, so the command has no status yet;
        // closing the trace records it with "--".
        bench.machine().card.finish_trace();
        EXPECT_EQ(bench.trace().back(), "cdb=04 00 00 00 03 00 status=--");
    }
}

// The wait has no time limit: polling goes on until the key arrives, and the DMA channel is masked
// before the program ends.
TEST(ExecuteCommand, ACardThatNeverAnswersWaitsForCtrlC) {
    Bench bench;
    bench.machine().card.set_misbehaviour({Kind::NeverRequest, 1});
    bench.machine().keyboard.schedule(500, CTRL_C);
    EXPECT_EQ(exit_status([&] { bench.read_track0(); }), 1);
    EXPECT_GE(bench.machine().polls(), 500u);
    EXPECT_TRUE(bench.machine().dma.masked(3)) << "masked on the way out";
}

// The extra request is answered with 00, the seventh byte in the trace, and the command still
// succeeds.
TEST(ExecuteCommand, ASeventhCommandByteRequestGetsZero) {
    Bench bench;
    bench.machine().card.set_misbehaviour({Kind::SeventhCommandByte, 1});
    EXPECT_EQ(bench.format(), 0);
    EXPECT_EQ(bench.trace()[0], "cdb=04 00 00 00 03 00 00 status=00");
}

TEST(ExecuteCommand, AStaleStatusByteIsNotTakenForTheCommandsOwn) {
    // Both values matter: a stale 0x08 taken as the command's own would look like a failure and
    // bring a request sense, and a stale 0x00 would look like success before the read was done.
    for (uint8_t stale : {uint8_t{0x00}, uint8_t{0x08}}) {
        Bench bench;
        sim::Vm7400Card::Misbehaviour m{Kind::StaleStatus, 1};
        m.stale_status = stale;
        bench.machine().card.set_misbehaviour(m);
        EXPECT_EQ(bench.read_track0(), 0);
        // Offered before the first command, and taken there.
        EXPECT_EQ(bench.machine().card.stale_taken_before(), 1u);
        std::vector<std::string> trace = bench.trace();
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0], "cdb=08 00 00 00 12 C0 dma-in=9216 status=00");
    }
}

TEST(ExecuteCommand, AFailedCommandOfTheCardIsReportedWithItsSense) {
    Bench bench;
    bench.machine().card.set_misbehaviour({Kind::FailCommand, 1});
    EXPECT_EQ(bench.read_track0(), -1);
    // The value is one the card sets for a forced failure, so finding it in sense_buf shows that
    // the sense was fetched after the command failed.
    EXPECT_EQ(sense_buf[0], Vm7400Card::kSenseForced);
}

} // namespace
} // namespace vm7400
