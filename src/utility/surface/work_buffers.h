// The four work buffers every controller transfer goes through, allocated once where DMA
// can reach them, and the test pattern written to every track.
#pragma once

#include <cstdint>

namespace vm7400 {

constexpr uint16_t TRACK_BUFFER_BYTES = 9216; // one track of 18 sectors of 512 bytes
constexpr uint16_t SECTOR_BUFFER_BYTES = 512;
constexpr int16_t PATTERN_WORDS = 4608;
constexpr uint8_t PATTERN_EVEN = 0xB6; // at every even offset of the pattern
constexpr uint8_t PATTERN_ODD = 0xD9;  // at every odd offset

extern uint8_t* track_pattern_buf; // the data of every verification write
extern uint8_t* track_read_buf;    // every track read back during verification
extern uint8_t* sector_in_buf;     // input buffer of every other command
extern uint8_t* sector_out_buf;    // output buffer of every other command

int16_t alloc_buffers();

void reset_work_buffer_state();

} // namespace vm7400
