// One road for every controller command: the stage fills command_block and its output
// buffer and calls run_command, which adds the unit, carries the command through its
// command, data and status phases, and on a completion error fetches the sense bytes.
//
// Command block:
//   byte 0  opcode
//   byte 1  bits 7-5 unit (added by run_command), bits 4-0 block address bits 20-16
//   byte 2  block address bits 15-8
//   byte 3  block address bits 7-0
//   byte 4  sector count (read, write) or interleave (format, alternate, characteristics)
//   byte 5  control: 0, or 0xC0 for the reads and writes of track verification
#pragma once

#include <cstdint>

namespace vm7400 {

struct CommandBlock {
    uint8_t opcode;
    uint8_t unit_address_high;
    uint8_t address_mid;
    uint8_t address_low;
    uint8_t count;
    uint8_t control;
};
static_assert(sizeof(CommandBlock) == 6, "six command bytes");

constexpr int16_t COMMAND_BYTES = 6;
constexpr int16_t SENSE_BYTES = 10;
constexpr int16_t OPERATOR_STOP = 3; // execute_command: stopped before anything was sent

// In the data segment (flow/data_segment.h).
extern CommandBlock& command_block;
extern uint8_t (&sense_buf)[SENSE_BYTES];

// Fills all six bytes of command_block, with the unit bits zero.
void fill_command_block(uint8_t opcode, int32_t block_address, uint8_t count, uint8_t control);

int16_t run_command(uint8_t* in_buf, uint8_t* out_buf, int16_t fatal_on_error);
int16_t execute_command(uint8_t* in_buf, uint8_t* out_buf, int16_t fatal_on_error);
void send_command_block();
int16_t check_status(int16_t fatal_on_error);
uint8_t wait_status(uint8_t bit);
void poll_abort();

void reset_command_state();

} // namespace vm7400
