// Intel 8237A DMA controller: four channels, as the PC wires it at ports 0x00-0x0F.
//
// Register map (offset: write / read):
//   0,2,4,6  channel 0-3 address: base and current, one byte per access, low byte first
//            (byte-pointer flip-flop) / the current address, one byte per access
//   1,3,5,7  channel 0-3 word count: base and current, likewise / the current count
//   8        command register / status register
//              command: bit 0 memory-to-memory, 1 channel 0 address hold, 2 controller
//              disable, 3 compressed timing, 4 rotating priority, 5 extended write,
//              6 DREQ sense active low, 7 DACK sense active high
//              status:  bits 3-0 terminal count reached (cleared by reading), bits 7-4
//              request pending on channel 3-0 (hardware DREQ or the request register)
//   9        request register: bits 1-0 channel, bit 2 set (1) or reset (0) the request
//   A        single mask bit: bits 1-0 channel, bit 2 set (1) or clear (0) the mask
//   B        mode register: bits 1-0 channel, 3-2 transfer (00 verify, 01 write into
//            memory, 10 read out of memory, 11 illegal), 4 auto-initialize, 5 address
//            decrement, 7-6 mode (00 demand, 01 single, 10 block, 11 cascade)
//   C        clear the byte-pointer flip-flop (any value)
//   D        master clear / temporary register
//   E        clear all mask bits
//   F        write all mask bits (bits 3-0)
//
// Writing one byte of an address or count changes that byte of both the base and the
// current register, and nothing else: the other byte of the current register keeps what
// the last transfer left there. The chip knows only 16 address bits; the page register
// (address bits 19-16) lies outside it, so the current address wraps inside its 64 KiB page.
//
// Time: the machine gives the chip one bus slot after every processor port access. A
// channel is served in a slot when its request is pending (DREQ from its device while it
// is unmasked, or its request-register bit, which the mask does not hold back) and the
// controller is enabled. What a service moves depends on the mode:
//   single  at most kSingleTransfersPerSlot bytes, then the bus goes back to the processor
//   demand  as long as the device holds DREQ (until it has no more bytes ready)
//   block   until terminal count, whether the device still asks or not: bytes past the
//           device's own go to memory as an open bus's 0xFF, or nowhere
// Terminal count (the current count rolling from 0 to 0xFFFF) sets the channel's TC status
// bit, clears its request-register bit, signals end of process to the device and, unless
// the channel auto-initializes, sets its mask bit; with auto-initialize the current
// registers are reloaded from the base registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

class ProgramMemory;

class Dma8237 {
  public:
    enum Offset : uint8_t {
        kAddress0 = 0x0,
        kCount0 = 0x1,
        kAddress3 = 0x6,
        kCount3 = 0x7,
        kCommandStatus = 0x8,
        kRequest = 0x9,
        kSingleMask = 0xA,
        kMode = 0xB,
        kClearFlipFlop = 0xC,
        kMasterClear = 0xD,
        kClearMasks = 0xE,
        kAllMasks = 0xF,
    };

    // Mode register fields.
    static constexpr uint8_t kModeChannel = 0x03;
    static constexpr uint8_t kModeTransfer = 0x0C;
    static constexpr uint8_t kTransferVerify = 0x00;
    static constexpr uint8_t kTransferWrite = 0x04; // I/O device to memory
    static constexpr uint8_t kTransferRead = 0x08;  // memory to I/O device
    static constexpr uint8_t kModeAutoInit = 0x10;
    static constexpr uint8_t kModeDecrement = 0x20;
    static constexpr uint8_t kModeSelect = 0xC0;
    static constexpr uint8_t kModeDemand = 0x00;
    static constexpr uint8_t kModeSingle = 0x40;
    static constexpr uint8_t kModeBlock = 0x80;
    static constexpr uint8_t kModeCascade = 0xC0;

    // Command register bits.
    static constexpr uint8_t kCommandMemoryToMemory = 0x01;
    static constexpr uint8_t kCommandDisable = 0x04;
    static constexpr uint8_t kCommandDreqActiveLow = 0x40;
    static constexpr uint8_t kCommandDackActiveHigh = 0x80;

    // Single transfers in one slot: with the bus handed back after every byte, the processor
    // runs its few bus cycles between them; a status-poll loop with its keyboard check leaves
    // about this many transfers between two of its port accesses.
    static constexpr uint32_t kSingleTransfersPerSlot = 2048;

    // The direction in which a device wants its bytes to go.
    enum class Direction { ToMemory, FromMemory };

    // The device side of a channel: its DREQ line and the bytes behind its DACK.
    class Device {
      public:
        virtual ~Device() = default;
        virtual bool dma_request() const = 0;
        // The bytes the device has ready now, contiguous: bytes it drives onto the bus
        // (ToMemory) or room for bytes it takes (FromMemory). 0: nothing more for now.
        virtual uint32_t dma_window(uint8_t** bytes, Direction* direction) = 0;
        // DACK for the first `count` bytes of the window; end of process with the last
        // of them when the channel reached terminal count.
        virtual void dma_acknowledge(uint32_t count, bool end_of_process) = 0;
    };

    // What the model noticed that a real machine would have done silently or wrongly.
    struct Faults {
        uint32_t direction_mismatch = 0;  // services whose mode did not fit the device
        uint32_t unsupported_mode = 0;    // services refused: cascade or the illegal transfer
        uint32_t unsupported_command = 0; // services refused: memory-to-memory, inverted
                                          // DREQ or DACK sense (nothing here is wired so)
    };

    Dma8237() { master_clear(); }

    // Processor side.
    uint8_t read(uint8_t offset);
    void write(uint8_t offset, uint8_t value);

    // Wires a device to a channel's DREQ and DACK.
    void connect(int channel, Device* device) {
        devices_.at(static_cast<size_t>(channel)) = device;
        uint8_t bit = static_cast<uint8_t>(1u << channel);
        connected_ = static_cast<uint8_t>(device != nullptr ? connected_ | bit : connected_ & ~bit);
    }
    // One bus slot: serves every channel whose request is pending, with `pages` as the
    // four channels' page registers (address bits 19-16).
    void bus_slot(const std::array<uint8_t, 4>& pages, ProgramMemory& memory);

    bool masked(int channel) const { return (mask_ >> channel) & 1; }
    // Whether some channel has its request-register bit set.
    bool software_requests() const { return request_ != 0; }
    uint16_t base_address(int channel) const { return channels_[channel].base_address; }
    uint16_t current_address(int channel) const { return channels_[channel].current_address; }
    uint16_t base_count(int channel) const { return channels_[channel].base_count; }
    uint16_t current_count(int channel) const { return channels_[channel].current_count; }
    uint8_t mode(int channel) const { return channels_[channel].mode; }
    bool flip_flop() const { return flip_flop_; }
    const Faults& faults() const { return faults_; }

  private:
    struct Channel {
        uint16_t base_address = 0;
        uint16_t current_address = 0;
        uint16_t base_count = 0;
        uint16_t current_count = 0;
        uint8_t mode = 0;
    };

    void master_clear();
    void write_byte(uint16_t& base, uint16_t& current, uint8_t value);
    uint8_t read_byte(uint16_t current);
    // The request lines: the request register's bits, and DREQ of the devices wired to
    // `channels` (a mask of channels).
    uint8_t requests(uint8_t channels) const;
    [[gnu::always_inline]] inline void serve(int channel, uint8_t page, ProgramMemory& memory);
    // Moves `count` bytes between the device's `bytes` (nullptr: no device drives or takes
    // them) and memory; false once terminal count is reached.
    bool move(Channel& ch, int channel, uint8_t* bytes, uint32_t count, Direction direction,
              uint8_t page, ProgramMemory& memory);
    void terminal_count(int channel);

    std::array<Channel, 4> channels_{};
    std::array<Device*, 4> devices_{};
    uint8_t connected_ = 0;  // the channels with a device, a bit each
    bool flip_flop_ = false; // false: next access is the low byte
    uint8_t mask_ = 0x0F;
    uint8_t command_ = 0;
    uint8_t status_ = 0; // terminal-count bits 3-0
    uint8_t request_ = 0;
    uint8_t temporary_ = 0;
    Faults faults_{};
};

} // namespace sim
