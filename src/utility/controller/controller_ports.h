// The VM7400 card as the utility sees it: two I/O ports, three status bits, six opcodes,
// and DMA channel 3 of the 8237 for sector data.
//
// Phases of a command: idle (REQ, TO_CONTROLLER, COMMAND_PHASE) -> six command bytes, one
// per request -> data phase, if any (read and write by DMA, the others one byte per request
// through the data port) -> status phase (REQ, COMMAND_PHASE): one completion status byte,
// bit 3 set when the command failed -> idle.
#pragma once

#include <cstdint>

namespace vm7400 {

constexpr uint16_t CONTROLLER_DATA_PORT = 0x2F0;
constexpr uint16_t CONTROLLER_STATUS_PORT = 0x2F1; // read only

constexpr uint8_t STATUS_REQUEST = 0x80;       // a byte transfer is requested
constexpr uint8_t STATUS_TO_CONTROLLER = 0x40; // set: host to card; clear: card to host
constexpr uint8_t STATUS_COMMAND_PHASE = 0x20; // set: command or status phase
constexpr uint8_t COMPLETION_ERROR = 0x08;     // in the completion status byte

constexpr uint8_t OP_REQUEST_SENSE = 3;
constexpr uint8_t OP_FORMAT_DRIVE = 4;
constexpr uint8_t OP_READ = 8;
constexpr uint8_t OP_WRITE = 10;
constexpr uint8_t OP_ASSIGN_ALTERNATE = 14;
constexpr uint8_t OP_DRIVE_CHARACTERISTICS = 0xC2;

// 8237 DMA controller, channel 3 (the PC's assignment for the hard disk).
constexpr uint16_t DMA_CH3_ADDRESS = 0x06; // low byte, then high byte
constexpr uint16_t DMA_CH3_COUNT = 0x07;   // low byte, then high byte; bytes - 1
constexpr uint16_t DMA_SINGLE_MASK = 0x0A; // 3: unmask channel 3, 7: mask it
constexpr uint16_t DMA_MODE = 0x0B;
constexpr uint16_t DMA_CLEAR_FLIP_FLOP = 0x0C; // any write clears the byte-pointer flip-flop
constexpr uint16_t DMA_CH3_PAGE = 0x82;        // address bits 19-16

constexpr uint8_t DMA_MODE_TO_MEMORY = 0x47;   // single, increment, card to memory, ch 3
constexpr uint8_t DMA_MODE_FROM_MEMORY = 0x4B; // single, increment, memory to card, ch 3
constexpr uint8_t DMA_UNMASK_CH3 = 3;
constexpr uint8_t DMA_MASK_CH3 = 7;

} // namespace vm7400
