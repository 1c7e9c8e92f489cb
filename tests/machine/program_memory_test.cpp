// The program's heap: first fit from the heap's start, whatever the history of its blocks.
#include "machine/program_memory.h"

#include <gtest/gtest.h>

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

  private:
    uint32_t start_, end_;
    std::map<uint32_t, uint32_t> blocks_;
};

TEST(ProgramMemory, TheHeapHandsOutTheLowestGapThatFitsWhateverCameBefore) {
    // Runs of small blocks kept for long (a list of bad tracks) between allocations and
    // releases of all sizes, until the heap is full and after.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 engine(seed);
        auto random = [&engine] { return static_cast<uint32_t>(engine()); };
        ProgramMemory memory(0x1000, 0x0100, 0x4000);
        FirstFit expected(0x0100, 0x4000);
        std::vector<uint8_t*> live;
        for (int step = 0; step < 3000; ++step) {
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

} // namespace
} // namespace sim
