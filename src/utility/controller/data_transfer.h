// The data phase of a command, and buffers the DMA controller can reach.
//
// Reads and writes move their sectors by DMA channel 3; every other command moves its few
// bytes through the data port (programmed I/O). Neither ever touches a byte outside the
// buffer it was given: programmed I/O stores or sends at most the buffer's size, and the
// 8237 is programmed with the buffer's size, so its terminal count stops the transfer at the
// buffer's end (the card then fails the command).
//
// The page register holds address bits 19-16 for the whole transfer while the 8237 counts
// only the low 16 bits, so a DMA buffer must not cross a 64 KiB physical boundary:
// dma_alloc sees to that.
#pragma once

#include <cstdint>

namespace vm7400 {

void pio_transfer(uint8_t* in_buf, const uint8_t* out_buf);
void dma_transfer(uint8_t* in_buf, const uint8_t* out_buf);

// A zero-filled block of `size` bytes inside one 64 KiB physical page. Never fails (the
// allocator ends the program when memory runs out).
uint8_t* dma_alloc(uint16_t size);

// The size of a buffer from dma_alloc, or of sense_buf; 0 for anything else.
uint16_t buffer_size(const uint8_t* buffer);

void reset_transfer_state();

} // namespace vm7400
