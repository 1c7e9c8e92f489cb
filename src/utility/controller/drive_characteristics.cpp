/*
 * Turns the drive's geometry and stepping parameters into the ten data bytes of the 0xC2 command
 * and sends them; 615 cylinders, for example, go out as 614, bytes 0x02 and 0x66. The same bytes
 * and their command block are kept in drive_setup_copy.
 */
#include "utility/controller/drive_characteristics.h"

#include <cstring>

#include "utility/controller/command_execution.h"
#include "utility/controller/controller_ports.h"
#include "utility/params/param_table.h"
#include "utility/surface/work_buffers.h"

namespace vm7400 {

namespace {

uint8_t low_byte(int16_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

} // namespace

int16_t send_drive_params() {
    int16_t last_cylinder = static_cast<int16_t>(param_table[CYLINDERS].value - 1);
    DriveCharacteristics data{};
    data.step_width = low_byte(param_table[STEP_WIDTH].value);
    data.step_period = low_byte(param_table[STEP_PERIOD].value);
    data.step_mode = low_byte(param_table[STEP_MODE].value);
    data.last_head = low_byte(static_cast<int16_t>(param_table[HEADS].value - 1));
    data.last_cylinder_high = low_byte(static_cast<int16_t>(last_cylinder >> 8));
    data.last_cylinder_low = low_byte(last_cylinder);
    data.reduced_write_cylinder = low_byte(param_table[REDUCED_WRITE_CYL].value);
    std::memcpy(sector_out_buf, &data, sizeof data);
    std::memcpy(drive_setup_copy + COMMAND_BYTES, &data, sizeof data);

    fill_command_block(OP_DRIVE_CHARACTERISTICS, 0, low_byte(param_table[INTERLEAVE].value), 0);
    // Must come before run_command, which adds the unit number to command_block in place; the copy
    // keeps unit bits 0.
    std::memcpy(drive_setup_copy, &command_block, COMMAND_BYTES);
    // The -1 makes a drive error end the program.
    return run_command(sector_in_buf, sector_out_buf, -1);
}

void reset_drive_characteristics_state() {
    std::memset(drive_setup_copy, 0, sizeof drive_setup_copy);
}

} // namespace vm7400
