// Intel 8237A DMA controller: four channels, as the PC wires it at ports 0x00-0x0F.
//
// This model knows only its own register offsets; the machine maps the absolute ports onto
// them and supplies the page register (address bits 23-16), which the chip itself never
// sees: the 16-bit current address wraps inside its 64 KiB page.
//
// Register map (offset: write / read):
//   0,2,4,6  channel 0-3 base+current address, low byte then high byte (flip-flop) / current
//   1,3,5,7  channel 0-3 base+current count, low then high / current
//   8        command register / status register (bits 3-0 terminal count, 7-4 request)
//   9        request register
//   A        single mask bit: bits 1-0 channel, bit 2 set (1) or clear (0) the mask
//   B        mode register: bits 1-0 channel, 3-2 transfer (00 verify, 01 write into memory,
//            10 read out of memory), 4 auto-initialize, 5 address decrement,
//            7-6 mode (00 demand, 01 single, 10 block, 11 cascade)
//   C        clear the byte-pointer flip-flop (any value)
//   D        master clear / temporary register
//   E        clear all mask bits
//   F        write all mask bits (bits 3-0)
#pragma once

#include <array>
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
    static constexpr uint8_t kModeCascade = 0xC0;
    static constexpr uint8_t kCommandDisable = 0x04;

    // The direction in which a device wants its bytes to go.
    enum class Direction { ToMemory, FromMemory };

    // What came of a device's request for a run of bytes: how many moved, and whether the
    // channel reached terminal count (end of process) with the last of them. moved == 0
    // without end of process means the request was not accepted (channel masked).
    struct Run {
        uint32_t moved;
        bool end_of_process;
    };

    // What the model noticed that a real machine would have done silently or wrongly.
    struct Faults {
        uint32_t outside_memory = 0;     // bytes aimed at memory that is not the program's
        uint32_t direction_mismatch = 0; // runs whose mode did not fit the device's direction
        uint32_t unsupported_mode = 0;   // runs refused because of a cascade or illegal mode
    };

    Dma8237() { master_clear(); }

    // Processor side.
    uint8_t read(uint8_t offset);
    void write(uint8_t offset, uint8_t value);

    // Device side: DREQ on `channel` for up to `length` bytes; moves them between
    // `device_bytes` and memory at page:current address, as the mode register says.
    Run service(int channel, Direction direction, uint8_t* device_bytes, uint32_t length,
                uint8_t page, ProgramMemory& memory);

    bool masked(int channel) const { return (mask_ >> channel) & 1; }
    uint16_t current_address(int channel) const { return channels_[channel].current_address; }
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
    void write_word(uint16_t& base, uint16_t& current, uint8_t value);
    uint8_t read_word(uint16_t current);
    bool end_of_process(int channel);

    std::array<Channel, 4> channels_{};
    bool flip_flop_ = false; // false: next access is the low byte
    uint8_t mask_ = 0x0F;
    uint8_t command_ = 0;
    uint8_t status_ = 0;
    uint8_t request_ = 0;
    uint8_t temporary_ = 0;
    Faults faults_{};
};

} // namespace sim
