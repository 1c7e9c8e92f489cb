// The program's data segment as its build lays it out: the static records that the card
// and the DMA controller can reach come first, as the linker places them at the start of
// the segment; the heap and the stack follow (the machine's memory map says where).
//
// The records are the program's globals under their own names (command_block, sense_buf,
// drive_setup_copy, param_table); this is only where they live, so that a stray DMA byte
// lands on them as it would on the card's machine, and is seen there.
#pragma once

#include <cstdint>

#include "utility/controller/command_execution.h"
#include "utility/controller/drive_characteristics.h"
#include "utility/params/param_table.h"

namespace vm7400 {

// Offsets from the segment's start, in declaration order and without padding.
struct StaticRecords {
    CommandBlock command_block;
    uint8_t sense_buf[SENSE_BYTES];
    uint8_t drive_setup_copy[DRIVE_SETUP_BYTES];
    ParamEntry param_table[PARAM_ROWS];
};

constexpr uint32_t DATA_SEGMENT_BYTES = 0x10000;

struct alignas(16) DataSegment {
    StaticRecords records;
    uint8_t heap_and_stack[DATA_SEGMENT_BYTES - sizeof(StaticRecords)];
};
static_assert(sizeof(DataSegment) == DATA_SEGMENT_BYTES, "one 64 KiB segment");

extern DataSegment program_data_segment;

// The utility's other shared record, outside the segment's start: the unit being offered.
// Only main writes it.
constexpr int16_t HIGHEST_UNIT = 7;
extern int16_t unit_number;

// The segment's 64 KiB, for the machine that runs the program.
inline uint8_t* data_segment_bytes() {
    return reinterpret_cast<uint8_t*>(&program_data_segment);
}

} // namespace vm7400
