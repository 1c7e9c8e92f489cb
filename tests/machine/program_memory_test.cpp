// The program's heap: first fit from the heap's start, whatever the history of its blocks.
#include "machine/program_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <vector>

namespace sim {
namespace {

// The heap as it is specified: the lowest offset from the heap's start where `size` bytes
// lie between the blocks, each block looked at in turn.
class FirstFit {
  public:
    FirstFit(uint32_t start, uint32_t end) : start_(start), end_(end) {}
    int64_t allocate(uint32_t size) {
        uint32_t gap = start_;
        for (const auto& [offset, length] : blocks_) {
            if (offset >= gap && offset - gap >= size)
                return blocks_[gap] = size, gap;
            gap = std::max(gap, offset + length);
        }
        if (gap <= end_ && end_ - gap >= size)
            return blocks_[gap] = size, gap;
        return -1;
    }
    void release(uint32_t offset) { blocks_.erase(offset); }
    // Whether the byte at `offset` lies in a block handed out and not taken back.
    bool live(uint32_t offset) const {
        auto after = blocks_.upper_bound(offset);
        if (after == blocks_.begin())
            return false;
        const auto& [first, length] = *std::prev(after);
        return offset - first < length;
    }

  private:
    uint32_t start_, end_;
    std::map<uint32_t, uint32_t> blocks_;
};

// And a DMA write is stray, byte for byte, wherever it misses the blocks live at that moment.
TEST(ProgramMemory, TheHeapHandsOutTheLowestGapThatFitsWhateverCameBefore) {
    // Runs of small blocks kept for long (a list of bad tracks) between allocations and
    // releases of all sizes, until the heap is full and after; between them, DMA writes
    // over the blocks, the gaps and the static data below the heap.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 engine(seed);
        auto random = [&engine] { return static_cast<uint32_t>(engine()); };
        ProgramMemory memory(0x1000, 0x0100, 0x4000);
        FirstFit expected(0x0100, 0x4000);
        std::vector<uint8_t*> live;
        ProgramMemory::Strays strays{};
        const std::vector<uint8_t> bytes(600, 0x5A);
        auto dma_write = [&] {
            uint32_t offset = random() % 0x4200, length = 1 + random() % 600;
            memory.bus_write(memory.physical_base() + offset, bytes.data(), length);
            for (uint32_t b = offset; b < offset + length; ++b)
                if (!expected.live(b))
                    ++(b < 0x0100 ? strays.static_data : strays.unallocated);
            ASSERT_EQ(memory.strays().static_data, strays.static_data);
            ASSERT_EQ(memory.strays().unallocated, strays.unallocated);
        };
        for (int step = 0; step < 3000; ++step) {
            dma_write();
            if (HasFatalFailure())
                return;
            bool release = !live.empty() && random() % 3 == 0;
            if (release) {
                size_t i = random() % live.size();
                expected.release(static_cast<uint32_t>(live[i] - memory.segment()));
                memory.release(live[i]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            uint32_t size = random() % 4 == 0 ? random() % 400 : 1 + random() % 12;
            uint8_t* block = memory.allocate(size);
            int64_t at = expected.allocate(size);
            ASSERT_EQ(block == nullptr ? -1 : block - memory.segment(), at)
                << "step " << step << ", " << size << " bytes";
            if (block != nullptr && size > 0)
                live.push_back(block);
        }
        if (HasFatalFailure())
            return;
    }
}

// A block the program no longer has is stray ground at once, however recently a DMA write
// went into it: taken back, taken over by a block of no bytes at its place (the heap gives
// a zero-byte block the lowest offset, the first block's own), or forgotten when a program
// is loaded.
TEST(ProgramMemory, AWriteIntoABlockGoneIsStray) {
    const std::pair<const char*, void (*)(ProgramMemory&, uint8_t*)> events[] = {
        {"released", [](ProgramMemory& m, uint8_t* block) { m.release(block); }},
        {"a zero-byte block at its place",
         [](ProgramMemory& m, uint8_t* block) { EXPECT_EQ(m.allocate(0), block); }},
        {"a program loaded", [](ProgramMemory& m, uint8_t*) { m.load_program(); }},
    };
    const std::vector<uint8_t> bytes(64, 0x5A);
    for (const auto& [what, event] : events) {
        SCOPED_TRACE(what);
        ProgramMemory memory(0x1000, 0x0100, 0x4000);
        uint8_t* block = memory.allocate(64);
        ASSERT_EQ(block, memory.segment() + 0x0100);
        uint32_t physical = memory.physical_base() + 0x0100;
        memory.bus_write(physical, bytes.data(), 64);
        EXPECT_EQ(memory.strays().total(), 0u);
        event(memory, block);
        memory.bus_write(physical, bytes.data(), 64);
        EXPECT_EQ(memory.strays().unallocated, 64u);
    }
}

// A stretch of the bus that begins below the segment and runs into it: the bytes before the
// segment's start are nobody's (written nowhere, read as the open bus's 0xFF), the rest are
// the segment's first.
TEST(ProgramMemory, AStretchRunningIntoTheSegmentReachesItAtItsStart) {
    ProgramMemory memory(0x1000, 0x0100, 0x4000);
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    memory.bus_write(memory.physical_base() - 16, bytes.data(), 32);
    EXPECT_EQ(memory.strays().outside_segment, 16u);
    EXPECT_EQ(memory.strays().static_data, 16u);
    EXPECT_EQ(std::vector<uint8_t>(memory.segment(), memory.segment() + 16),
              std::vector<uint8_t>(bytes.begin() + 16, bytes.end()));
    std::vector<uint8_t> read(32);
    memory.bus_read(memory.physical_base() - 16, read.data(), 32);
    std::vector<uint8_t> expected = bytes;
    std::fill(expected.begin(), expected.begin() + 16, 0xFF);
    EXPECT_EQ(read, expected);
}

// A heap that begins at the segment's first byte hands that byte out, and knows its size.
TEST(ProgramMemory, AHeapFromTheSegmentsFirstByteKnowsItsFirstBlock) {
    ProgramMemory memory(0x1000, 0, 0x100);
    uint8_t* first = memory.allocate(0x10);
    ASSERT_EQ(first, memory.segment());
    EXPECT_EQ(memory.block_size(first), 0x10u);
    memory.release(first);
    EXPECT_EQ(memory.bad_releases(), 0u);
    EXPECT_EQ(memory.bytes_in_use(), 0u);
}

// A release of what the heap did not hand out (a block's inside, a block taken back already,
// a pointer outside the segment) is ignored and counted, and the heap keeps its blocks;
// nullptr is nothing to release. The size of a block is known only at its start.
TEST(ProgramMemory, AReleaseOfWhatTheHeapDidNotHandOutIsCountedAndIgnored) {
    ProgramMemory memory(0x1000, 0x0100, 0x4000);
    uint8_t* first = memory.allocate(0x20);
    uint8_t* second = memory.allocate(0x10);
    ASSERT_EQ(second, first + 0x20);
    uint8_t outside[4] = {};
    memory.release(nullptr);
    EXPECT_EQ(memory.bad_releases(), 0u);
    memory.release(first + 1);
    memory.release(outside);
    memory.release(memory.segment() + ProgramMemory::kSegmentSize);
    EXPECT_EQ(memory.bad_releases(), 3u);
    EXPECT_EQ(memory.bytes_in_use(), 0x30u);
    EXPECT_EQ(memory.block_size(first), 0x20u);
    EXPECT_EQ(memory.block_size(first + 1), 0u);
    EXPECT_EQ(memory.block_size(outside), 0u);
    EXPECT_EQ(memory.block_size(memory.segment() + ProgramMemory::kSegmentSize), 0u);
    memory.release(first);
    memory.release(first);
    EXPECT_EQ(memory.bad_releases(), 4u);
    EXPECT_EQ(memory.bytes_in_use(), 0x10u);
    EXPECT_EQ(memory.allocate(0x20), first) << "the gap it left is the first fit";
}

} // namespace
} // namespace sim
