// The simulated PC around the utility: its data segment, the 8237 DMA controller with the
// channel 3 page register, the VM7400 card with its drives, and a scripted keyboard.
//
// Port map:
//   0x00-0x0F  8237 DMA controller (register offsets in dma8237.h)
//   0x87       page register of DMA channel 0 (address bits 19-16; four bits, write only)
//   0x83       page register of DMA channel 1
//   0x81       page register of DMA channel 2
//   0x82       page register of DMA channel 3
//   0x2F0      VM7400 data port
//   0x2F1      VM7400 status port
// Every other port, and every read of a page register, gives 0xFF; writes there are lost.
//
// The bus: after every port access the 8237 has one bus slot, in which it serves the
// requests pending then (the card's DREQ is wired to channel 3). So a channel that is
// unmasked moves data at once, with whatever its registers hold at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "machine/dma8237.h"
#include "machine/keyboard.h"
#include "machine/program_memory.h"
#include "machine/vm7400_card.h"

namespace sim {

struct MachineConfig {
    // The default load address puts the first 9216-byte buffer across a 64 KiB physical
    // boundary (offset 0x0800 lies at 0x1E000, 0x2000 bytes below 0x20000), so the
    // everyday run takes the filler path of the DMA buffer allocation.
    uint16_t paragraph = 0x1D80;
    uint32_t heap_start = 0x0800;
    uint32_t heap_end = 0xF800;
    // The data segment's 64 KiB when they must be the running program's own (its static
    // records at the start); nullptr: the machine's memory has bytes of its own.
    uint8_t* segment = nullptr;
};

class Machine {
  public:
    static constexpr uint16_t kDmaFirstPort = 0x00;
    static constexpr uint16_t kDmaLastPort = 0x0F;
    static constexpr uint16_t kPagePorts[4] = {0x87, 0x83, 0x81, 0x82}; // channels 0-3
    static constexpr int kDiskChannel = 3;

    explicit Machine(const MachineConfig& config = {});

    uint8_t in(uint16_t port) {
        // The status port first: a program that waits on the card reads it most, and its
        // poll loop takes this read in.
        if (port == Vm7400Card::kStatusPort && !record_ports_) {
            uint8_t value = card.read_status();
            bus_slot();
            return value;
        }
        return in_elsewhere(port);
    }
    void out(uint16_t port, uint8_t value);

    // Every port access, for tests that check the exact sequence; with the keyboard's
    // keys taken among them (port kKeyTaken, value the key) when `keys` is on.
    struct PortAccess {
        bool write;
        uint16_t port;
        uint8_t value;
    };
    static constexpr uint16_t kKeyTaken = 0xFFFF;
    void note_key(uint8_t code) {
        if (record_ports_)
            port_log_.push_back({false, kKeyTaken, code});
    }
    void record_ports(bool on) { record_ports_ = on; }
    const std::vector<PortAccess>& port_log() const { return port_log_; }
    void clear_port_log() { port_log_.clear(); }

    uint64_t polls() const { return card.ticks(); }

    ProgramMemory memory;
    Dma8237 dma;
    Vm7400Card card;
    Keyboard keyboard;

  private:
    // Any read, kept in the port log when it is on.
    uint8_t in_elsewhere(uint16_t port);
    void bus_slot() {
        // The card is the only device on a DMA channel: with its channel masked or its
        // DREQ low, and no request in the 8237's request register, the slot has nothing to
        // serve (while the program sets the channel up, the card already asks). The mask
        // is looked at first: the channel is masked outside its transfers.
        if ((!dma.masked(kDiskChannel) && card.dma_request()) || dma.software_requests())
            dma.bus_slot(pages_, memory);
    }

    std::array<uint8_t, 4> pages_{};
    bool record_ports_ = false;
    std::vector<PortAccess> port_log_;
};

} // namespace sim
