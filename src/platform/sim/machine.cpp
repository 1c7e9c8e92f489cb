#include "platform/sim/machine.h"

namespace sim {

Machine::Machine(const MachineConfig& config)
    : memory(config.paragraph, config.heap_start, config.heap_end),
      card([this](Dma8237::Direction direction, uint8_t* bytes, uint32_t length) {
          return dma.service(kDiskChannel, direction, bytes, length, channel3_page, memory);
      }) {}

uint8_t Machine::in(uint16_t port) {
    uint8_t value = 0xFF;
    if (port <= kDmaLastPort)
        value = dma.read(static_cast<uint8_t>(port - kDmaFirstPort));
    else if (port == kChannel3PagePort)
        value = channel3_page;
    else if (port == Vm7400Card::kDataPort)
        value = card.read_data();
    else if (port == Vm7400Card::kStatusPort)
        value = card.read_status();
    if (record_ports_)
        port_log_.push_back({false, port, value});
    return value;
}

void Machine::out(uint16_t port, uint8_t value) {
    if (record_ports_)
        port_log_.push_back({true, port, value});
    if (port <= kDmaLastPort)
        dma.write(static_cast<uint8_t>(port - kDmaFirstPort), value);
    else if (port == kChannel3PagePort)
        channel3_page = value;
    else if (port == Vm7400Card::kDataPort)
        card.write_data(value);
    // The status port is read-only; other ports have nothing behind them.
}

} // namespace sim
