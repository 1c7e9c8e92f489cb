#include "platform/sim/program_memory.h"

#include <algorithm>
#include <cstring>

namespace sim {

ProgramMemory::ProgramMemory(uint16_t paragraph, uint32_t heap_start, uint32_t heap_end)
    : paragraph_(paragraph), heap_start_(std::min(heap_start, kSegmentSize)),
      heap_end_(std::clamp(heap_end, heap_start_, kSegmentSize)), bytes_(kSegmentSize, 0) {}

uint8_t* ProgramMemory::span(uint32_t physical, uint32_t length) {
    uint32_t base = physical_base();
    if (physical < base)
        return nullptr;
    uint32_t offset = physical - base;
    if (offset > kSegmentSize || length > kSegmentSize - offset)
        return nullptr;
    return bytes_.data() + offset;
}

uint8_t* ProgramMemory::allocate(uint32_t size) {
    uint32_t gap_start = heap_start_;
    auto place = [&](uint32_t at) {
        blocks_[at] = size;
        std::memset(bytes_.data() + at, 0, size);
        return bytes_.data() + at;
    };
    for (const auto& [offset, length] : blocks_) {
        if (offset >= gap_start && offset - gap_start >= size)
            return place(gap_start);
        gap_start = std::max(gap_start, offset + length);
    }
    if (gap_start <= heap_end_ && heap_end_ - gap_start >= size)
        return place(gap_start);
    return nullptr;
}

void ProgramMemory::release(uint8_t* block) {
    if (block == nullptr)
        return;
    auto it = blocks_.end();
    if (block >= bytes_.data() && block < bytes_.data() + kSegmentSize)
        it = blocks_.find(static_cast<uint32_t>(block - bytes_.data()));
    if (it == blocks_.end()) {
        ++bad_releases_;
        return;
    }
    blocks_.erase(it);
}

uint32_t ProgramMemory::block_size(const uint8_t* block) const {
    if (block < bytes_.data() || block >= bytes_.data() + kSegmentSize)
        return 0;
    auto it = blocks_.find(static_cast<uint32_t>(block - bytes_.data()));
    return it == blocks_.end() ? 0 : it->second;
}

uint32_t ProgramMemory::bytes_in_use() const {
    uint32_t total = 0;
    for (const auto& entry : blocks_)
        total += entry.second;
    return total;
}

} // namespace sim
