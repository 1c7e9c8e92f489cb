/*
 * Backs a 64 KiB segment with bytes, hands out blocks of its heap part first-fit and copies bus
 * transfers in and out by physical address. The map of blocks, keyed by offset, is the shared
 * state: allocate() and release() change it, and bus_write() asks it through allocated_run() which
 * bytes landed in a live block. Two shortcuts depend on that map, the end of the gapless stretch
 * and the block found last, so code that alters the map must bring both up to date.
 */
#include "machine/program_memory.h"

#include <algorithm>
#include <cstring>

namespace sim {

// The start is cut to the segment first, so the clamp's lower bound cannot exceed its upper one;
// an end below the start gives an empty heap.
ProgramMemory::ProgramMemory(uint16_t paragraph, uint32_t heap_start, uint32_t heap_end,
                             uint8_t* storage)
    : paragraph_(paragraph), heap_start_(std::min(heap_start, kSegmentSize)),
      heap_end_(std::clamp(heap_end, heap_start_, kSegmentSize)), packed_to_(heap_start_) {
    // Storage passed in is neither owned nor cleared and has to outlive this object.
    if (storage == nullptr) {
        own_.assign(kSegmentSize, 0);
        storage = own_.data();
    }
    bytes_ = storage;
}

uint32_t ProgramMemory::offset_of(uint32_t physical) const {
    // The unsigned difference wraps and the mask brings it into 1 MiB: with paragraph 0xFFFF the
    // base is 0xFFFF0, so physical 0x00010 gives offset 0x20.
    return (physical - physical_base()) & (kAddressSpace - 1);
}

uint32_t ProgramMemory::allocated_run(uint32_t offset) const {
    if (offset >= found_first_ && offset < found_end_)
        return found_end_ - offset;
    // Only the last block starting at or before the offset can hold it.
    auto it = blocks_.upper_bound(offset);
    if (it == blocks_.begin())
        return 0;
    --it;
    uint32_t end = it->first + it->second;
    if (offset >= end)
        return 0;
    found_first_ = it->first;
    found_end_ = end;
    return end - offset;
}

void ProgramMemory::count_stray(uint32_t offset, uint32_t length) {
    // Split the stretch into its static-data part and the part beyond the heap's blocks.
    while (length > 0) {
        uint32_t run = allocated_run(offset);
        if (run > 0) {
            uint32_t n = std::min(run, length);
            offset += n;
            length -= n;
            continue;
        }
        if (offset < heap_start_)
            ++strays_.static_data;
        else
            ++strays_.unallocated;
        ++offset;
        --length;
    }
}

void ProgramMemory::bus_write(uint32_t physical, const uint8_t* bytes, uint32_t length) {
    while (length > 0) {
        uint32_t offset = offset_of(physical);
        if (offset >= kSegmentSize) {
            // Up to the segment's start (or the 1 MiB wrap), nothing of the program.
            uint32_t gap = std::min(length, kAddressSpace - offset);
            strays_.outside_segment += gap;
            physical += gap;
            bytes += gap;
            length -= gap;
            continue;
        }
        uint32_t n = std::min(length, kSegmentSize - offset);
        std::memcpy(bytes_ + offset, bytes, n);
        // One block covering the whole stretch needs no count. A shorter run may still go on into
        // an adjoining block, which count_stray() sorts out.
        if (allocated_run(offset) < n)
            count_stray(offset, n);
        physical += n;
        bytes += n;
        length -= n;
    }
}

void ProgramMemory::bus_read(uint32_t physical, uint8_t* bytes, uint32_t length) const {
    while (length > 0) {
        uint32_t offset = offset_of(physical);
        uint32_t n;
        if (offset >= kSegmentSize) {
            n = std::min(length, kAddressSpace - offset);
            std::memset(bytes, 0xFF, n);
        } else {
            n = std::min(length, kSegmentSize - offset);
            std::memcpy(bytes, bytes_ + offset, n);
        }
        physical += n;
        bytes += n;
        length -= n;
    }
}

uint8_t* ProgramMemory::allocate(uint32_t size) {
    // First fit from the heap's start. The blocks below packed_to_ leave no gap between
    // them, so the search for a gap begins there: the same place as a search from the
    // start, without walking every block a program that keeps thousands of them has.
    found_first_ = found_end_ = 0;
    uint32_t gap_start = size > 0 ? packed_to_ : heap_start_;
    auto place = [&](uint32_t at) {
        blocks_[at] = size;
        std::memset(bytes_ + at, 0, size);
        // Filling the first gap moves the mark to the new block's end. It may then touch the next
        // block without including it, which is harmless: the search walks on from there.
        if (at == packed_to_)
            packed_to_ = at + size;
        else if (size == 0)
            packed_to_ = std::min(packed_to_, at); // it took the place of a block at `at`
        return bytes_ + at;
    };
    for (auto it = blocks_.lower_bound(gap_start); it != blocks_.end(); ++it) {
        const auto& [offset, length] = *it;
        if (offset >= gap_start && offset - gap_start >= size)
            return place(gap_start);
        // With the mark at 0x120 and a block of 0x10 at 0x140, a request for 0x30 finds only 0x20
        // free and goes on from 0x150.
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
    // Only a block's exact start address is found; a pointer into its middle counts as a bad
    // release.
    if (block >= bytes_ && block < bytes_ + kSegmentSize)
        it = blocks_.find(static_cast<uint32_t>(block - bytes_));
    if (it == blocks_.end()) {
        ++bad_releases_;
        return;
    }
    // The mark falls back to the freed block's start, read before the erase invalidates the
    // iterator.
    packed_to_ = std::min(packed_to_, it->first);
    blocks_.erase(it);
    found_first_ = found_end_ = 0;
}

uint32_t ProgramMemory::block_size(const uint8_t* block) const {
    if (block < bytes_ || block >= bytes_ + kSegmentSize)
        return 0;
    auto it = blocks_.find(static_cast<uint32_t>(block - bytes_));
    return it == blocks_.end() ? 0 : it->second;
}

uint32_t ProgramMemory::bytes_in_use() const {
    uint32_t total = 0;
    for (const auto& entry : blocks_)
        total += entry.second;
    return total;
}

void ProgramMemory::load_program() {
    // The counts of strays and bad releases carry on across a load.
    blocks_.clear();
    found_first_ = found_end_ = 0;
    packed_to_ = heap_start_;
}

} // namespace sim
