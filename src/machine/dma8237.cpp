#include "machine/dma8237.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "machine/program_memory.h"

namespace sim {

void Dma8237::master_clear() {
    // As a hardware reset: command, status, request and temporary registers and the
    // flip-flop cleared, all four mask bits set. Address, count and mode registers keep
    // their contents.
    flip_flop_ = false;
    mask_ = 0x0F;
    command_ = 0;
    status_ = 0;
    request_ = 0;
    temporary_ = 0;
}

// The flip-flop turns only after both registers are set, so base and current take the same half.
// With it clear, writing 0xFF and then 0x01 over a count of 0 gives 0x00FF, then 0x01FF.
void Dma8237::write_byte(uint16_t& base, uint16_t& current, uint8_t value) {
    auto set = [&](uint16_t& reg) {
        reg = flip_flop_ ? static_cast<uint16_t>((reg & 0x00FF) | (value << 8))
                         : static_cast<uint16_t>((reg & 0xFF00) | value);
    };
    set(base);
    set(current);
    flip_flop_ = !flip_flop_;
}

uint8_t Dma8237::read_byte(uint16_t current) {
    uint8_t byte = flip_flop_ ? static_cast<uint8_t>(current >> 8) : static_cast<uint8_t>(current);
    flip_flop_ = !flip_flop_;
    return byte;
}

uint8_t Dma8237::requests(uint8_t channels) const {
    uint8_t lines = request_;
    // Only channels with a device are asked, so no null pointer is followed. Each round drops the
    // lowest set bit: 0b1010 visits channel 1, then 3.
    for (unsigned wired = channels & connected_; wired != 0; wired &= wired - 1) {
        int channel = std::countr_zero(wired);
        if (devices_[channel]->dma_request())
            lines = static_cast<uint8_t>(lines | (1u << channel));
    }
    return lines;
}

uint8_t Dma8237::read(uint8_t offset) {
    offset &= 0x0F;
    if (offset < 8) {
        const Channel& ch = channels_[offset >> 1];
        return read_byte((offset & 1) ? ch.current_count : ch.current_address);
    }
    switch (offset) {
    case kCommandStatus: {
        // All four channels are asked here, so a masked channel's DREQ still shows. Channel 3
        // alone, asking again after its terminal count, reads as 0x88.
        uint8_t value = static_cast<uint8_t>(status_ | (requests(0x0F) << 4));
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
            write_byte(ch.base_count, ch.current_count, value);
        else
            write_byte(ch.base_address, ch.current_address, value);
        return;
    }
    // Used by the request and single-mask registers: 0x07 sets the bit of channel 3, 0x03 clears
    // it.
    uint8_t bit = static_cast<uint8_t>(1u << (value & 3));
    switch (offset) {
    case kCommandStatus:
        command_ = value;
        break;
    case kRequest:
        request_ = static_cast<uint8_t>((value & 0x04) ? request_ | bit : request_ & ~bit);
        break;
    case kSingleMask:
        mask_ = static_cast<uint8_t>((value & 0x04) ? mask_ | bit : mask_ & ~bit);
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

void Dma8237::terminal_count(int channel) {
    Channel& ch = channels_[channel];
    status_ = static_cast<uint8_t>(status_ | (1u << channel));
    request_ = static_cast<uint8_t>(request_ & ~(1u << channel));
    // move has already rolled the count to 0xFFFF, so a reload here is not overwritten. Without
    // one, the mask bit keeps a device that still holds DREQ from running on with spent registers.
    if (ch.mode & kModeAutoInit) {
        ch.current_address = ch.base_address;
        ch.current_count = ch.base_count;
    } else {
        mask_ = static_cast<uint8_t>(mask_ | (1u << channel));
    }
}

namespace {

// What memory gets from a bus that nobody drives: a block-mode transfer past its device's
// bytes.
const uint8_t* open_bus() {
    static const std::vector<uint8_t> bytes(0x10000, 0xFF);
    return bytes.data();
}

} // namespace

bool Dma8237::move(Channel& ch, int channel, uint8_t* bytes, uint32_t count, Direction direction,
                   uint8_t page, ProgramMemory& memory) {
    uint8_t transfer = ch.mode & kModeTransfer;
    bool decrement = (ch.mode & kModeDecrement) != 0;
    bool drives = bytes != nullptr && direction == Direction::ToMemory;
    bool takes = bytes != nullptr && direction == Direction::FromMemory;
    uint32_t high = uint32_t{page & 0x0Fu} << 16;
    uint32_t done = 0;
    while (done < count) {
        // One stretch: up to terminal count and, counting up, up to the page's end, so
        // that the address register wraps exactly where the chip's would.
        uint32_t to_tc = uint32_t{ch.current_count} + 1;
        uint32_t stretch =
            decrement ? 1 : std::min(std::min(count - done, to_tc), 0x10000u - ch.current_address);
        uint32_t physical = high | ch.current_address;
        if (transfer == kTransferWrite)
            memory.bus_write(physical, drives ? bytes + done : open_bus(), stretch);
        if (takes) {
            if (transfer == kTransferRead)
                memory.bus_read(physical, bytes + done, stretch);
            else
                std::memset(bytes + done, 0xFF, stretch);
        }
        ch.current_address = static_cast<uint16_t>(decrement ? ch.current_address - 1
                                                             : ch.current_address + stretch);
        ch.current_count = static_cast<uint16_t>(ch.current_count - stretch);
        done += stretch;
        if (stretch == to_tc) {
            terminal_count(channel);
            return false;
        }
    }
    return true;
}

void Dma8237::serve(int channel, uint8_t page, ProgramMemory& memory) {
    Channel& ch = channels_[channel];
    uint8_t select = ch.mode & kModeSelect;
    uint8_t transfer = ch.mode & kModeTransfer;
    Device* device = devices_[channel];
    bool asks = device != nullptr && device->dma_request();
    bool hardware = asks && !masked(channel);
    // A request-register bit counts in block mode only, and the mask does not hold it back.
    bool software = ((request_ >> channel) & 1) && select == kModeBlock;
    if (!hardware && !software)
        return;
    if (select == kModeCascade || transfer == kModeTransfer) {
        ++faults_.unsupported_mode;
        return;
    }
    uint32_t budget = select == kModeSingle ? kSingleTransfersPerSlot : UINT32_MAX;
    bool mismatch_noted = false;
    for (bool first = true; budget > 0; first = false) {
        // DREQ as the device holds it now: after a transfer, it may have no more to move.
        if (!first)
            asks = device != nullptr && device->dma_request();
        uint8_t* bytes = nullptr;
        Direction direction = Direction::ToMemory;
        uint32_t window = asks ? device->dma_window(&bytes, &direction) : 0;
        if (window == 0) {
            // The device has nothing more for now. Only block mode goes on, to terminal
            // count, with nobody behind DACK.
            if (select == kModeBlock)
                move(ch, channel, nullptr, uint32_t{ch.current_count} + 1, direction, page, memory);
            return;
        }
        bool fits = (direction == Direction::ToMemory && transfer == kTransferWrite) ||
                    (direction == Direction::FromMemory && transfer == kTransferRead);
        if (!fits && !mismatch_noted) {
            ++faults_.direction_mismatch;
            mismatch_noted = true;
        }
        uint32_t wanted = std::min(window, budget);
        if (fits && bytes != nullptr && (ch.mode & kModeDecrement) == 0 &&
            wanted <= ch.current_count && wanted <= 0x10000u - ch.current_address) {
            // The usual stretch: counting up, ending before terminal count and before the
            // page's end, the device's bytes going the way the mode moves them. What
            // move() would do, in one piece.
            uint32_t physical = (uint32_t{page & 0x0Fu} << 16) | ch.current_address;
            if (transfer == kTransferWrite)
                memory.bus_write(physical, bytes, wanted);
            else
                memory.bus_read(physical, bytes, wanted);
            ch.current_address = static_cast<uint16_t>(ch.current_address + wanted);
            ch.current_count = static_cast<uint16_t>(ch.current_count - wanted);
            device->dma_acknowledge(wanted, false);
            budget -= wanted;
            continue;
        }
        uint16_t count_before = ch.current_count;
        bool going = move(ch, channel, bytes, wanted, direction, page, memory);
        uint32_t moved = going ? wanted : uint32_t{count_before} + 1;
        device->dma_acknowledge(moved, !going);
        budget -= std::min(budget, moved);
        if (!going)
            return;
    }
}

void Dma8237::bus_slot(const std::array<uint8_t, 4>& pages, ProgramMemory& memory) {
    if (command_ & kCommandDisable)
        return;
    // DREQ counts on an unmasked channel; the request register's bits count whatever the mask.
    uint8_t pending = requests(static_cast<uint8_t>(~mask_ & 0x0F));
    if (pending == 0)
        return;
    if (command_ & (kCommandMemoryToMemory | kCommandDreqActiveLow | kCommandDackActiveHigh)) {
        ++faults_.unsupported_command;
        return;
    }
    // Channel 0 has the highest priority (fixed priority); each pending one is served in turn.
    for (unsigned left = pending; left != 0; left &= left - 1) {
        int channel = std::countr_zero(left);
        serve(channel, pages[static_cast<size_t>(channel)], memory);
    }
}

} // namespace sim
