#include "platform/sim/dma8237.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/program_memory.h"

namespace sim {

void Dma8237::master_clear() {
    // A master clear leaves the flip-flop cleared, the status and temporary registers
    // cleared and all four channels masked; address, count and mode registers keep their
    // contents on the real part, and so they do here.
    flip_flop_ = false;
    mask_ = 0x0F;
    command_ = 0;
    status_ = 0;
    request_ = 0;
    temporary_ = 0;
}

void Dma8237::write_word(uint16_t& base, uint16_t& current, uint8_t value) {
    if (!flip_flop_)
        base = static_cast<uint16_t>((base & 0xFF00) | value);
    else
        base = static_cast<uint16_t>((base & 0x00FF) | (value << 8));
    current = base;
    flip_flop_ = !flip_flop_;
}

uint8_t Dma8237::read_word(uint16_t current) {
    uint8_t byte = flip_flop_ ? static_cast<uint8_t>(current >> 8) : static_cast<uint8_t>(current);
    flip_flop_ = !flip_flop_;
    return byte;
}

uint8_t Dma8237::read(uint8_t offset) {
    offset &= 0x0F;
    if (offset < 8) {
        const Channel& ch = channels_[offset >> 1];
        return read_word((offset & 1) ? ch.current_count : ch.current_address);
    }
    switch (offset) {
    case kCommandStatus: {
        uint8_t value = static_cast<uint8_t>(status_ | (request_ << 4));
        status_ = 0; // reading the status register clears the terminal-count bits
        return value;
    }
    case kMasterClear:
        return temporary_;
    default:
        return 0xFF; // write-only registers
    }
}

void Dma8237::write(uint8_t offset, uint8_t value) {
    offset &= 0x0F;
    if (offset < 8) {
        Channel& ch = channels_[offset >> 1];
        if (offset & 1)
            write_word(ch.base_count, ch.current_count, value);
        else
            write_word(ch.base_address, ch.current_address, value);
        return;
    }
    switch (offset) {
    case kCommandStatus:
        command_ = value;
        break;
    case kRequest:
        if (value & 0x04)
            request_ = static_cast<uint8_t>(request_ | (1u << (value & 3)));
        else
            request_ = static_cast<uint8_t>(request_ & ~(1u << (value & 3)));
        break;
    case kSingleMask:
        if (value & 0x04)
            mask_ = static_cast<uint8_t>(mask_ | (1u << (value & 3)));
        else
            mask_ = static_cast<uint8_t>(mask_ & ~(1u << (value & 3)));
        break;
    case kMode:
        channels_[value & kModeChannel].mode = value;
        break;
    case kClearFlipFlop:
        flip_flop_ = false;
        break;
    case kMasterClear:
        master_clear();
        break;
    case kClearMasks:
        mask_ = 0;
        break;
    case kAllMasks:
        mask_ = value & 0x0F;
        break;
    default:
        break;
    }
}

// Terminal count: the count has rolled from 0 to 0xFFFF. The chip raises EOP, records the
// channel's TC bit in the status register and, unless the channel auto-initializes, masks it.
bool Dma8237::end_of_process(int channel) {
    Channel& ch = channels_[channel];
    status_ = static_cast<uint8_t>(status_ | (1u << channel));
    if (ch.mode & kModeAutoInit) {
        ch.current_address = ch.base_address;
        ch.current_count = ch.base_count;
    } else {
        mask_ = static_cast<uint8_t>(mask_ | (1u << channel));
    }
    return true;
}

Dma8237::Run Dma8237::service(int channel, Direction direction, uint8_t* device_bytes,
                              uint32_t length, uint8_t page, ProgramMemory& memory) {
    Run run{0, false};
    if (channel < 0 || channel > 3 || masked(channel) || (command_ & kCommandDisable))
        return run;
    Channel& ch = channels_[channel];
    uint8_t transfer = ch.mode & kModeTransfer;
    if ((ch.mode & kModeSelect) == kModeCascade || transfer == kModeTransfer) {
        ++faults_.unsupported_mode;
        return run;
    }
    bool memory_write = transfer == kTransferWrite;
    bool memory_read = transfer == kTransferRead;
    if ((direction == Direction::ToMemory && !memory_write) ||
        (direction == Direction::FromMemory && !memory_read)) {
        // The chip does what its mode says; the device's bytes go nowhere (or it receives
        // bytes nobody drove). Loud, since the program set up the wrong direction.
        ++faults_.direction_mismatch;
        memory_write = memory_read = false;
    }
    bool decrement = (ch.mode & kModeDecrement) != 0;

    while (run.moved < length) {
        // One stretch: up to terminal count, and (counting up) up to the page's end, so
        // that the address register wraps exactly where the chip's would.
        uint32_t left = length - run.moved;
        uint32_t to_tc = uint32_t{ch.current_count} + 1;
        uint32_t stretch = decrement ? 1 : std::min({left, to_tc, 0x10000u - ch.current_address});
        uint32_t physical = (uint32_t{page} << 16) | ch.current_address;
        uint8_t* bytes = device_bytes + run.moved;
        if (memory_write || memory_read) {
            uint8_t* target = memory.span(physical, stretch);
            if (target != nullptr) {
                if (memory_write)
                    std::memcpy(target, bytes, stretch);
                else
                    std::memcpy(bytes, target, stretch);
            } else {
                for (uint32_t i = 0; i < stretch; ++i) {
                    uint8_t* one = memory.span(physical + i, 1);
                    if (one == nullptr) {
                        ++faults_.outside_memory;
                        if (memory_read)
                            bytes[i] = 0xFF; // an open bus
                    } else if (memory_write) {
                        *one = bytes[i];
                    } else {
                        bytes[i] = *one;
                    }
                }
            }
        } else if (direction == Direction::FromMemory) {
            std::memset(bytes, 0xFF, stretch);
        }
        if (decrement)
            ch.current_address = static_cast<uint16_t>(ch.current_address - 1);
        else
            ch.current_address = static_cast<uint16_t>(ch.current_address + stretch);
        run.moved += stretch;
        bool terminal = stretch == to_tc;
        ch.current_count = static_cast<uint16_t>(ch.current_count - stretch);
        if (terminal) {
            run.end_of_process = end_of_process(channel);
            break;
        }
    }
    return run;
}

} // namespace sim
