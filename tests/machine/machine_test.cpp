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

// The port map's edges: 0x0F is the 8237's last register (write all mask bits), 0x10 is
// nobody's; the 8237's registers read back through their ports; a page register, the card's
// status port when written, and every other port take nothing and give the open bus's 0xFF.
TEST(Machine, ThePortMapEndsWhereTheChipsDo) {
    Machine machine;
    machine.out(0x0F, 0x00);
    for (int channel = 0; channel < 4; ++channel)
        EXPECT_FALSE(machine.dma.masked(channel)) << "channel " << channel;
    machine.out(0x10, 0x12);
    machine.out(0x10, 0x34);
    EXPECT_EQ(machine.dma.base_address(0), 0u) << "port 0x10 reached the 8237";
    EXPECT_FALSE(machine.dma.flip_flop());
    program(machine, 0, Dma8237::kModeSingle | Dma8237::kTransferWrite, 0x1234, 0);
    machine.out(Dma8237::kClearFlipFlop, 0);
    EXPECT_EQ(machine.in(0x00), 0x34);
    EXPECT_EQ(machine.in(0x00), 0x12);
    machine.out(Dma8237::kRequest, 0x04 | 1); // a request (not served: single mode)
    EXPECT_EQ(machine.in(Dma8237::kCommandStatus), 0x20);
    for (uint16_t port :
         {uint16_t{0x10}, uint16_t{0x82}, uint16_t{0x87}, uint16_t{0x2EF}, uint16_t{0x2F2}})
        EXPECT_EQ(machine.in(port), 0xFF) << "port " << port;
    machine.out(sim::Vm7400Card::kStatusPort, sim::Vm7400Card::kOpRead);
    EXPECT_EQ(machine.card.command_bytes(), 0u) << "the status port took a command byte";
    EXPECT_EQ(machine.card.protocol_faults(), 0u);
}

// The port log, while it is asked for, holds every access in its order, reads with the value
// they gave; before and after, it holds nothing.
TEST(Machine, ThePortLogHoldsEveryAccessWhileItIsKept) {
    Machine machine;
    machine.in(0x10);
    machine.out(0x87, 0x01);
    EXPECT_TRUE(machine.port_log().empty());
    machine.record_ports(true);
    machine.out(0x83, 0x02);
    uint8_t status = machine.in(sim::Vm7400Card::kStatusPort);
    machine.record_ports(false);
    machine.in(sim::Vm7400Card::kStatusPort);
    machine.out(0x81, 0x03);
    const auto& log = machine.port_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].port, 0x83);
    EXPECT_EQ(log[0].value, 0x02);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].port, sim::Vm7400Card::kStatusPort);
    EXPECT_EQ(log[1].value, status);
}

// The scripted keyboard: a key is waiting from its poll on, once; a program that asks twice
// more with no status read between is waiting for a key, and the next one comes at once.
TEST(Machine, AScriptedKeyComesAtItsPollOrWhenTheProgramWaitsForIt) {
    sim::Keyboard keyboard;
    EXPECT_FALSE(keyboard.waiting(0));
    EXPECT_EQ(keyboard.take(0), 0);
    keyboard.schedule(5, 'A');
    keyboard.schedule(100, 'B');
    keyboard.schedule(200, 'C');
    EXPECT_FALSE(keyboard.waiting(4));
    EXPECT_EQ(keyboard.take(5), 'A');
    EXPECT_EQ(keyboard.pending(), 2u);
    EXPECT_FALSE(keyboard.waiting(6));
    EXPECT_FALSE(keyboard.waiting(6));
    EXPECT_TRUE(keyboard.waiting(6)) << "the program waits for a key";
    EXPECT_EQ(keyboard.take(6), 'B');
    // After a key is taken, the pause is counted afresh.
    EXPECT_FALSE(keyboard.waiting(6));
    EXPECT_EQ(keyboard.take(7), 0) << "a status read between";
    EXPECT_FALSE(keyboard.waiting(7));
    EXPECT_EQ(keyboard.take(7), 'C');
    EXPECT_EQ(keyboard.pending(), 0u);
}

} // namespace
