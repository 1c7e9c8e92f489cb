/*
 * Routes the program's port reads and writes to the DMA controller, its page registers or the disk
 * card. An access acts on its target first, and with recording on it is logged; only then does one
 * bus slot let the controller move bytes. A register write therefore already counts in the slot
 * that follows it.
 */
#include "machine/machine.h"

namespace sim {

namespace {

int page_channel(uint16_t port) {
    static_assert(Machine::kPagePorts[0] == 0x87 && Machine::kPagePorts[1] == 0x83 &&
                  Machine::kPagePorts[2] == 0x81 && Machine::kPagePorts[3] == 0x82);
    switch (port) {
    case 0x87:
        return 0;
    case 0x83:
        return 1;
    case 0x81:
        return 2;
    case 0x82:
        return 3;
    default:
        return -1;
    }
}

} // namespace

// The controller keeps a pointer to this object's own card, so a Machine must stay where it was
// built; ProgramMemory's deleted copy constructor keeps it from being copied.
Machine::Machine(const MachineConfig& config)
    : memory(config.paragraph, config.heap_start, config.heap_end, config.segment) {
    dma.connect(kDiskChannel, &card);
}

uint8_t Machine::in_elsewhere(uint16_t port) {
    uint8_t value = 0xFF;
    if (port == Vm7400Card::kStatusPort)
        value = card.read_status();
    else if (port == Vm7400Card::kDataPort)
        value = card.read_data();
    else if (port <= kDmaLastPort)
        value = dma.read(static_cast<uint8_t>(port - kDmaFirstPort));
    if (record_ports_)
        port_log_.push_back({false, port, value});
    bus_slot();
    return value;
}

void Machine::out(uint16_t port, uint8_t value) {
    if (record_ports_)
        port_log_.push_back({true, port, value});
    if (port <= kDmaLastPort) {
        dma.write(static_cast<uint8_t>(port - kDmaFirstPort), value);
    } else if (int channel = page_channel(port); channel >= 0) {
        // The page registers are four bits wide: address lines 19-16.
        pages_[static_cast<size_t>(channel)] = value & 0x0F;
    } else if (port == Vm7400Card::kDataPort) {
        card.write_data(value);
    }
    // The status port is read-only; other ports have nothing behind them.
    bus_slot();
}

} // namespace sim
