// The machine's port map, as a program of the card's machine reaches it.
#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using sim::Dma8237;
using sim::Machine;

// Channel `channel`'s address and count registers, through the 8237's ports.
void program(Machine& machine, int channel, uint8_t mode, uint16_t address, uint16_t count) {
    uint16_t base = static_cast<uint16_t>(Machine::kDmaFirstPort + 2 * channel);
    machine.out(Dma8237::kClearFlipFlop, 0);
    machine.out(Dma8237::kMode, static_cast<uint8_t>(mode | channel));
    machine.out(base, static_cast<uint8_t>(address));
    machine.out(base, static_cast<uint8_t>(address >> 8));
    machine.out(static_cast<uint16_t>(base + 1), static_cast<uint8_t>(count));
    machine.out(static_cast<uint16_t>(base + 1), static_cast<uint8_t>(count >> 8));
}

// Each page register is its own channel's: a block transfer of channels 2 and 3, started by
// a software request with nobody behind DACK, fills 16 bytes of the page each was given
// with the open bus (the data segment lies at physical 0x1D800-0x2D7FF), and nothing lands
// outside it.
TEST(Machine, EachPageRegisterIsItsOwnChannels) {
    Machine machine;
    const uint8_t block_to_memory = Dma8237::kModeBlock | Dma8237::kTransferWrite;
    machine.out(Machine::kPagePorts[3], 0x1); // channel 3: physical 0x1F000, offset 0x1800
    machine.out(Machine::kPagePorts[2], 0x2); // channel 2: physical 0x20000, offset 0x2800
    machine.out(Machine::kPagePorts[1], 0x3); // channels 0 and 1: outside the segment
    machine.out(Machine::kPagePorts[0], 0x4);
    program(machine, 3, block_to_memory, 0xF000, 15);
    machine.out(Dma8237::kRequest, 0x04 | 3);
    program(machine, 2, block_to_memory, 0x0000, 15);
    machine.out(Dma8237::kRequest, 0x04 | 2);
    for (uint32_t offset : {0x1800u, 0x2800u})
        for (uint32_t i = 0; i < 16; ++i)
            ASSERT_EQ(machine.memory.segment()[offset + i], 0xFF) << "offset " << offset + i;
    EXPECT_EQ(machine.memory.strays().outside_segment, 0u);
}

} // namespace
