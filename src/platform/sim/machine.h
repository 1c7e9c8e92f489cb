// The simulated PC around the utility: its data segment, the 8237 DMA controller with the
// channel 3 page register, the VM7400 card with its drives, and a scripted keyboard.
//
// Port map:
//   0x00-0x0F  8237 DMA controller (register offsets in dma8237.h)
//   0x82       page register of DMA channel 3 (address bits 23-16)
//   0x2F0      VM7400 data port
//   0x2F1      VM7400 status port
// Every other port reads 0xFF and ignores writes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sim/dma8237.h"
#include "platform/sim/keyboard.h"
#include "platform/sim/program_memory.h"
#include "platform/sim/vm7400_card.h"

namespace sim {

struct MachineConfig {
    // The default load address puts the first 9216-byte buffer across a 64 KiB physical
    // boundary (offset 0x0800 lies at 0x1E000, 0x2000 bytes below 0x20000), so the
    // everyday run takes the filler path of the DMA buffer allocation.
    uint16_t paragraph = 0x1D80;
    uint32_t heap_start = 0x0800;
    uint32_t heap_end = 0xF800;
};

class Machine {
  public:
    static constexpr uint16_t kDmaFirstPort = 0x00;
    static constexpr uint16_t kDmaLastPort = 0x0F;
    static constexpr uint16_t kChannel3PagePort = 0x82;
    static constexpr int kDiskChannel = 3;

    explicit Machine(const MachineConfig& config = {});

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);

    // Every port access, for tests that check the exact sequence.
    struct PortAccess {
        bool write;
        uint16_t port;
        uint8_t value;
    };
    void record_ports(bool on) { record_ports_ = on; }
    const std::vector<PortAccess>& port_log() const { return port_log_; }
    void clear_port_log() { port_log_.clear(); }

    uint64_t polls() const { return card.ticks(); }

    ProgramMemory memory;
    Dma8237 dma;
    uint8_t channel3_page = 0;
    Vm7400Card card;
    Keyboard keyboard;

  private:
    bool record_ports_ = false;
    std::vector<PortAccess> port_log_;
};

} // namespace sim
