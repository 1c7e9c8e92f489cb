// The drive-characteristics command (0xC2): the drive's geometry and stepping values, sent
// before the unit is formatted, and the 16-byte copy of it that every partition's parameter
// sector carries.
#pragma once

#include <cstdint>

namespace vm7400 {

// The command's data block, host to card, byte 0 first; each the low 8 bits of its value.
struct DriveCharacteristics {
    uint8_t step_width;
    uint8_t step_period;
    uint8_t step_mode;
    uint8_t last_head;          // heads - 1
    uint8_t last_cylinder_high; // (cylinders - 1) >> 8
    uint8_t last_cylinder_low;  // (cylinders - 1) & 0xFF
    uint8_t reduced_write_cylinder;
    uint8_t unused[3];
};
static_assert(sizeof(DriveCharacteristics) == 10, "ten data bytes");

constexpr int16_t DRIVE_SETUP_BYTES = 16;

// Bytes 0-5: the command block as built (unit bits 0); bytes 6-15: the data block.
// In the data segment (flow/data_segment.h).
extern uint8_t (&drive_setup_copy)[DRIVE_SETUP_BYTES];

int16_t send_drive_params();

void reset_drive_characteristics_state();

} // namespace vm7400
