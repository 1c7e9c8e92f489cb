// The program's memory: one 64 KiB data segment at a paragraph of the 1 MiB address space,
// with a first-fit heap in it.
//
// Physical address of offset o = paragraph * 16 + o. The DMA controller reaches the segment
// by physical address (span()); the utility reaches it by pointer. Everything else in the
// physical address space is not the program's: a DMA byte aimed there is not moved and is
// counted as a fault.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class ProgramMemory {
  public:
    static constexpr uint32_t kSegmentSize = 0x10000;

    // heap_start..heap_end (end exclusive) is the part of the segment the heap hands out;
    // below it lie the program's static data, above it the stack.
    ProgramMemory(uint16_t paragraph, uint32_t heap_start, uint32_t heap_end);

    uint16_t paragraph() const { return paragraph_; }
    uint32_t physical_base() const { return uint32_t{paragraph_} * 16; }
    uint8_t* segment() { return bytes_.data(); }
    const uint8_t* segment() const { return bytes_.data(); }

    // A pointer to `length` bytes at physical address `physical` when all of them lie in the
    // segment, else nullptr.
    uint8_t* span(uint32_t physical, uint32_t length);

    // Heap: zero-filled blocks placed first-fit, byte-granular. nullptr when no gap is big
    // enough. release() of an address the heap did not hand out is ignored and counted.
    uint8_t* allocate(uint32_t size);
    void release(uint8_t* block);
    uint32_t block_size(const uint8_t* block) const;
    uint32_t bytes_in_use() const;
    uint32_t bad_releases() const { return bad_releases_; }

  private:
    uint16_t paragraph_;
    uint32_t heap_start_;
    uint32_t heap_end_;
    std::vector<uint8_t> bytes_;
    std::map<uint32_t, uint32_t> blocks_; // offset -> size
    uint32_t bad_releases_ = 0;
};

} // namespace sim
