/*
 * Checks how send_drive_params turns the parameter table and unit_number into a six-byte command
 * and ten data bytes, read back from drive_setup_copy and from the card's trace. Tests change the
 * globals after rig.enter() and before the send, so the command carries the values they set.
 */
#include "utility/controller/drive_characteristics.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_run.h"
#include "utility/flow/data_segment.h"
#include "utility/params/param_table.h"

namespace vm7400 {
namespace {

using testing_support::exit_status;
using testing_support::Rig;

std::vector<uint8_t> setup_copy() {
    return std::vector<uint8_t>(drive_setup_copy, drive_setup_copy + DRIVE_SETUP_BYTES);
}

TEST(SendDriveParams, DefaultParametersOnUnitsZeroAndOne) {
    Rig rig;
    rig.add_drive(0);
    rig.add_drive(1);
    rig.enter();
    EXPECT_EQ(send_drive_params(), 0);
    // Heads and cylinders go out less one: 8 heads give 7, and 306 cylinders give 305, 0x0131,
    // high byte first. The 3 in byte 4 is the interleave, carried in the command itself.
    const std::vector<uint8_t> expected = {0xC2, 0, 0, 0, 3, 0, 1, 1, 0, 7, 1, 0x31, 0x80, 0, 0, 0};
    EXPECT_EQ(setup_copy(), expected);
    unit_number = 1;
    EXPECT_EQ(send_drive_params(), 0);
    EXPECT_EQ(setup_copy(), expected) << "the copy keeps byte 1 zero";
    std::vector<std::string> trace = rig.trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0], "cdb=C2 00 00 00 03 00 out=01 01 00 07 01 31 80 00 00 00 status=00");
    // The unit sits in the top bits of byte 1: 1 << 5 is 0x20.
    EXPECT_EQ(trace[1], "cdb=C2 20 00 00 03 00 out=01 01 00 07 01 31 80 00 00 00 status=00");
}

TEST(SendDriveParams, EveryValueIsItsLowByte) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{1023, 1, 512});
    rig.enter();
    param_table[CYLINDERS].value = 1023;
    param_table[HEADS].value = 1;
    param_table[INTERLEAVE].value = 0;
    param_table[STEP_WIDTH].value = 255;
    param_table[STEP_MODE].value = 2;
    EXPECT_EQ(send_drive_params(), 0);
    // 1023 cylinders less one is 1022, 0x03FE, so both bytes are in use.
    EXPECT_EQ(rig.trace()[0], "cdb=C2 00 00 00 00 00 out=FF 01 02 00 03 FE 80 00 00 00 status=00");
}

TEST(SendDriveParams, ARejectedCommandEndsWithDriveError) {
    Rig rig; // no drive at unit 0: the card rejects the command
    rig.enter();
    EXPECT_EQ(exit_status([] { send_drive_params(); }), 2);
    EXPECT_EQ(rig.screen_output(), "\nDrive error \n");
    EXPECT_EQ(drive_setup_copy[0], 0xC2) << "the copy is made before the command goes";
}

} // namespace
} // namespace vm7400
