// The program's memory: one 64 KiB data segment at a paragraph of the 1 MiB address space,
// with the program's static records at its start and a first-fit heap above them.
//
// Physical address of offset o = (paragraph * 16 + o) modulo 1 MiB: like the 8088's 20
// address lines, a segment near the top of memory wraps round to address 0.
//
// Segment layout:
//   0 .. heap_start          static data (the program's records, placed by its build)
//   heap_start .. heap_end   the heap that allocate() hands out
//   heap_end .. 64 KiB       the stack
//
// The processor reaches the segment by pointer; the DMA controller reaches it by physical
// address (bus_write(), bus_read()). A DMA write is stray when it lands anywhere but in a
// block the heap has handed out and not taken back: outside the segment, in the static data,
// in a free stretch of the heap or in the stack. Stray bytes outside the segment are not
// stored (nothing of the program is there); inside it they are stored, as the real bus would,
// and counted.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class ProgramMemory {
  public:
    static constexpr uint32_t kSegmentSize = 0x10000;
    static constexpr uint32_t kAddressSpace = 0x100000; // 20 address lines

    // heap_start..heap_end (end exclusive) is the part of the segment the heap hands out.
    // `storage` is the segment's 64 KiB when the program's own static data must lie in it
    // (the running program's data segment); without it the memory has bytes of its own.
    ProgramMemory(uint16_t paragraph, uint32_t heap_start, uint32_t heap_end,
                  uint8_t* storage = nullptr);
    ProgramMemory(const ProgramMemory&) = delete;
    ProgramMemory& operator=(const ProgramMemory&) = delete;

    uint16_t paragraph() const { return paragraph_; }
    uint32_t physical_base() const { return uint32_t{paragraph_} * 16; }
    uint8_t* segment() { return bytes_; }
    const uint8_t* segment() const { return bytes_; }

    // The bus side, by physical address (taken modulo 1 MiB). Bytes read outside the
    // segment are 0xFF, as an open bus gives.
    void bus_write(uint32_t physical, const uint8_t* bytes, uint32_t length);
    void bus_read(uint32_t physical, uint8_t* bytes, uint32_t length) const;

    struct Strays {
        uint32_t outside_segment = 0; // DMA bytes written where the program has no memory
        uint32_t static_data = 0;     // into the program's static records
        uint32_t unallocated = 0;     // into free heap or the stack
        uint32_t total() const { return outside_segment + static_data + unallocated; }
    };
    const Strays& strays() const { return strays_; }

    // Heap: zero-filled blocks placed first-fit, byte-granular. nullptr when no gap is big
    // enough. release() of an address the heap did not hand out is ignored and counted.
    uint8_t* allocate(uint32_t size);
    void release(uint8_t* block);
    uint32_t block_size(const uint8_t* block) const;
    uint32_t bytes_in_use() const;
    uint32_t bad_releases() const { return bad_releases_; }
    // A program is loaded: the heap is empty again (what it held stays in the bytes).
    void load_program();

  private:
    // The segment offset of a physical address, or kSegmentSize and above when it is not
    // in the segment.
    uint32_t offset_of(uint32_t physical) const;
    void count_stray(uint32_t offset, uint32_t length);
    // Bytes from `offset` to the end of the live block that holds it; 0 when none does.
    uint32_t allocated_run(uint32_t offset) const;

    uint16_t paragraph_;
    uint32_t heap_start_;
    uint32_t heap_end_;
    std::vector<uint8_t> own_;
    uint8_t* bytes_;
    std::map<uint32_t, uint32_t> blocks_; // offset -> size
    // heap_start_..packed_to_ is covered by blocks without a gap (packed_to_ is the end of
    // one of them, or the heap's start).
    uint32_t packed_to_;
    // The live block allocated_run() found last, [first, end): a DMA transfer lands in the
    // same buffer stretch after stretch. Forgotten whenever the blocks change.
    mutable uint32_t found_first_ = 0;
    mutable uint32_t found_end_ = 0;
    uint32_t bad_releases_ = 0;
    Strays strays_{};
};

} // namespace sim
