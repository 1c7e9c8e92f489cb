#include "platform/sim/dma8237.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/program_memory.h"

namespace sim {
namespace {

// Channel 3 programmed as the utility does: flip-flop, mode, address, count.
void program(Dma8237& dma, uint8_t mode, uint16_t address, uint16_t count) {
    dma.write(Dma8237::kClearFlipFlop, 0);
    dma.write(Dma8237::kMode, mode);
    dma.write(Dma8237::kAddress3, static_cast<uint8_t>(address));
    dma.write(Dma8237::kAddress3, static_cast<uint8_t>(address >> 8));
    dma.write(Dma8237::kCount3, static_cast<uint8_t>(count));
    dma.write(Dma8237::kCount3, static_cast<uint8_t>(count >> 8));
}

constexpr uint8_t kToMemory = 0x47;
constexpr uint8_t kFromMemory = 0x4B;

TEST(Dma8237, RegistersGoLowByteThenHighThroughTheFlipFlop) {
    Dma8237 dma;
    program(dma, kToMemory, 0x1234, 0x01FF);
    EXPECT_EQ(dma.current_address(3), 0x1234);
    EXPECT_EQ(dma.current_count(3), 0x01FF);
    EXPECT_EQ(dma.mode(3), kToMemory);
    dma.write(Dma8237::kClearFlipFlop, 0x99);
    EXPECT_EQ(dma.read(Dma8237::kAddress3), 0x34);
    EXPECT_EQ(dma.read(Dma8237::kAddress3), 0x12);
    // A stray third write lands in the low byte again.
    dma.write(Dma8237::kClearFlipFlop, 0);
    dma.write(Dma8237::kAddress3, 0xAA);
    EXPECT_EQ(dma.current_address(3), 0x12AA);
    EXPECT_TRUE(dma.flip_flop());
    EXPECT_TRUE(dma.masked(3)) << "channels start masked";
    dma.write(Dma8237::kSingleMask, 3);
    EXPECT_FALSE(dma.masked(3));
    dma.write(Dma8237::kSingleMask, 7);
    EXPECT_TRUE(dma.masked(3));
}

TEST(Dma8237, MovesBytesAtPageAndAddressAndStopsAtTerminalCount) {
    ProgramMemory memory(0x1000, 0, 0x10000); // physical 0x10000-0x1FFFF
    Dma8237 dma;
    program(dma, kToMemory, 0x0100, 9); // ten bytes
    dma.write(Dma8237::kSingleMask, 3);
    std::vector<uint8_t> bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    Dma8237::Run run = dma.service(3, Dma8237::Direction::ToMemory, bytes.data(), 16, 0x01, memory);
    EXPECT_EQ(run.moved, 10u);
    EXPECT_TRUE(run.end_of_process);
    EXPECT_TRUE(dma.masked(3)) << "terminal count masks a channel without auto-initialize";
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus) & 0x08, 0x08);
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus) & 0x08, 0x00) << "reading clears TC";
    EXPECT_EQ(memory.segment()[0x100], 1);
    EXPECT_EQ(memory.segment()[0x109], 10);
    EXPECT_EQ(memory.segment()[0x10A], 0);
    EXPECT_EQ(dma.current_address(3), 0x010A);
    EXPECT_EQ(dma.current_count(3), 0xFFFF);
    // Masked now: nothing more is accepted.
    run = dma.service(3, Dma8237::Direction::ToMemory, bytes.data(), 16, 0x01, memory);
    EXPECT_EQ(run.moved, 0u);
    EXPECT_FALSE(run.end_of_process);
}

TEST(Dma8237, AddressWrapsInsideItsPage) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    program(dma, kFromMemory, 0xFFFC, 0xFFFF);
    dma.write(Dma8237::kSingleMask, 3);
    for (int i = 0; i < 4; ++i)
        memory.segment()[0xFFFC + i] = static_cast<uint8_t>(0xA0 + i);
    memory.segment()[0] = 0xB0;
    memory.segment()[1] = 0xB1;
    uint8_t bytes[6] = {};
    Dma8237::Run run = dma.service(3, Dma8237::Direction::FromMemory, bytes, 6, 0x01, memory);
    EXPECT_EQ(run.moved, 6u);
    EXPECT_FALSE(run.end_of_process);
    // 0x1FFFF is followed by 0x10000, not 0x20000: the page register does not count.
    EXPECT_EQ(bytes[3], 0xA3);
    EXPECT_EQ(bytes[4], 0xB0);
    EXPECT_EQ(bytes[5], 0xB1);
    EXPECT_EQ(dma.current_address(3), 0x0002);
}

TEST(Dma8237, BytesOutsideTheProgramsMemoryAreNotMovedAndCounted) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    program(dma, kToMemory, 0xFFFE, 3); // page 0 is not the program's
    dma.write(Dma8237::kSingleMask, 3);
    uint8_t bytes[4] = {1, 2, 3, 4};
    Dma8237::Run run = dma.service(3, Dma8237::Direction::ToMemory, bytes, 4, 0x00, memory);
    EXPECT_EQ(run.moved, 4u);
    EXPECT_EQ(dma.faults().outside_memory, 4u);
    for (int i = 0; i < 0x10000; ++i)
        ASSERT_EQ(memory.segment()[i], 0) << i;
}

TEST(Dma8237, ModeThatDoesNotFitTheDeviceIsAFault) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    program(dma, kFromMemory, 0x0000, 3);
    dma.write(Dma8237::kSingleMask, 3);
    uint8_t bytes[4] = {9, 9, 9, 9};
    dma.service(3, Dma8237::Direction::ToMemory, bytes, 4, 0x01, memory);
    EXPECT_EQ(dma.faults().direction_mismatch, 1u);
    EXPECT_EQ(memory.segment()[0], 0);

    program(dma, 0xC7, 0x0000, 3); // cascade
    dma.write(Dma8237::kSingleMask, 3);
    EXPECT_EQ(dma.service(3, Dma8237::Direction::ToMemory, bytes, 4, 0x01, memory).moved, 0u);
    EXPECT_EQ(dma.faults().unsupported_mode, 1u);
}

TEST(Dma8237, AutoInitializeReloadsAndStaysUnmasked) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    program(dma, kToMemory | 0x10, 0x0200, 1);
    dma.write(Dma8237::kSingleMask, 3);
    uint8_t bytes[2] = {5, 6};
    Dma8237::Run run = dma.service(3, Dma8237::Direction::ToMemory, bytes, 2, 0x01, memory);
    EXPECT_TRUE(run.end_of_process);
    EXPECT_FALSE(dma.masked(3));
    EXPECT_EQ(dma.current_address(3), 0x0200);
    EXPECT_EQ(dma.current_count(3), 1);
}

} // namespace
} // namespace sim
