#include "machine/dma8237.h"

#include <gtest/gtest.h>

#include "support/case_names.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "machine/program_memory.h"

namespace sim {
namespace {

// A device on a channel: holds DREQ while it has bytes to give (or room to take).
struct TestDevice : Dma8237::Device {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    Dma8237::Direction direction = Dma8237::Direction::ToMemory;
    bool end_of_process = false;

    bool dma_request() const override { return position < bytes.size(); }
    uint32_t dma_window(uint8_t** window, Dma8237::Direction* way) override {
        *window = bytes.data() + position;
        *way = direction;
        return static_cast<uint32_t>(bytes.size() - position);
    }
    void dma_acknowledge(uint32_t count, bool eop) override {
        position += count;
        end_of_process = end_of_process || eop;
    }
};

void program(Dma8237& dma, uint8_t mode, uint16_t address, uint16_t count) {
    dma.write(Dma8237::kClearFlipFlop, 0);
    dma.write(Dma8237::kMode, mode);
    dma.write(Dma8237::kAddress3, static_cast<uint8_t>(address));
    dma.write(Dma8237::kAddress3, static_cast<uint8_t>(address >> 8));
    dma.write(Dma8237::kCount3, static_cast<uint8_t>(count));
    dma.write(Dma8237::kCount3, static_cast<uint8_t>(count >> 8));
}

constexpr uint8_t kSingleToMemory = 0x47;
constexpr uint8_t kSingleFromMemory = 0x4B;
constexpr uint8_t kDemandToMemory = 0x07;
constexpr uint8_t kDemandFromMemory = 0x0B;
constexpr uint8_t kBlockToMemory = 0x87;
const std::array<uint8_t, 4> kPage1{1, 1, 1, 1};

// Register behaviour as the 8237A data sheet describes it. Each row is a sequence of
// writes (offset, value) to a chip whose channel 3 was programmed with address 0x12F8,
// count 0x00FF and then moved 0x10 bytes (current address 0x1308, current count 0x00EF),
// and the registers the data sheet says follow.
struct RegisterCase {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    uint16_t base_address, current_address, base_count, current_count;
    bool flip_flop;
    uint8_t masks; // bits 3-0
};

std::string case_name(const RegisterCase& c) {
    return c.name;
}

void PrintTo(const RegisterCase& c, std::ostream* out) {
    *out << case_name(c);
}

class DataSheetRegisters : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(DataSheetRegisters, Follow) {
    const RegisterCase& row = GetParam();
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    TestDevice device;
    device.bytes.assign(0x10, 0xAB);
    dma.connect(3, &device);
    program(dma, kSingleToMemory, 0x12F8, 0x00FF);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    ASSERT_EQ(dma.current_address(3), 0x1308);
    ASSERT_EQ(dma.current_count(3), 0x00EF);
    for (const auto& [offset, value] : row.writes)
        dma.write(offset, value);
    EXPECT_EQ(dma.base_address(3), row.base_address);
    EXPECT_EQ(dma.current_address(3), row.current_address);
    EXPECT_EQ(dma.base_count(3), row.base_count);
    EXPECT_EQ(dma.current_count(3), row.current_count);
    EXPECT_EQ(dma.flip_flop(), row.flip_flop);
    uint8_t masks = 0;
    for (int channel = 0; channel < 4; ++channel)
        masks = static_cast<uint8_t>(masks | (dma.masked(channel) << channel));
    EXPECT_EQ(masks, row.masks);
}

INSTANTIATE_TEST_SUITE_P(
    Dma8237, DataSheetRegisters,
    ::testing::Values(
        // "The base registers are written simultaneously with their corresponding
        // current register in 8-bit bytes": one byte changes that byte of both.
        RegisterCase{"LowAddressByteOnly",
                     {{0xC, 0}, {0x6, 0x00}},
                     0x1200,
                     0x1300,
                     0x00FF,
                     0x00EF,
                     true,
                     0x7},
        RegisterCase{"HighCountByteOnly",
                     {{0xC, 0}, {0x7, 0x55}, {0x7, 0x01}},
                     0x12F8,
                     0x1308,
                     0x0155,
                     0x0155,
                     false,
                     0x7},
        RegisterCase{"FlipFlopAlternates",
                     {{0xC, 0}, {0x6, 0x11}, {0x6, 0x22}, {0x6, 0x33}},
                     0x2233,
                     0x2233,
                     0x00FF,
                     0x00EF,
                     true,
                     0x7},
        // Master clear: flip-flop cleared, mask register set; the address and count
        // registers are not among those it clears.
        RegisterCase{"MasterClear",
                     {{0xC, 0}, {0x6, 0x00}, {0xD, 0}},
                     0x1200,
                     0x1300,
                     0x00FF,
                     0x00EF,
                     false,
                     0xF},
        RegisterCase{"ClearMaskRegister", {{0xE, 0}}, 0x12F8, 0x1308, 0x00FF, 0x00EF, false, 0x0},
        RegisterCase{"WriteAllMaskBits",
                     {{0xE, 0}, {0xF, 0x0A}},
                     0x12F8,
                     0x1308,
                     0x00FF,
                     0x00EF,
                     false,
                     0xA},
        RegisterCase{"SingleMaskBitSetAndClear",
                     {{0xA, 0x07}, {0xA, 0x01}},
                     0x12F8,
                     0x1308,
                     0x00FF,
                     0x00EF,
                     false,
                     0xD}),
    testing_support::CaseName());

TEST(Dma8237, StatusShowsRequestsAndTerminalCountUntilRead) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    TestDevice device;
    device.bytes.assign(4, 0x5A);
    dma.connect(3, &device);
    // Bits 7-4: channels requesting service, masked or not.
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus), 0x80);
    dma.write(Dma8237::kRequest, 0x05); // software request, channel 1
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus), 0xA0);
    dma.write(Dma8237::kRequest, 0x01);
    program(dma, kSingleToMemory, 0x0100, 3);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    EXPECT_TRUE(device.end_of_process);
    EXPECT_TRUE(dma.masked(3)) << "terminal count masks a channel without auto-initialize";
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus), 0x08);
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus), 0x00) << "a status read clears the TC bits";
    EXPECT_EQ(memory.segment()[0x103], 0x5A);
    EXPECT_EQ(memory.segment()[0x104], 0x00);
    EXPECT_EQ(dma.current_address(3), 0x0104);
    EXPECT_EQ(dma.current_count(3), 0xFFFF);
}

TEST(Dma8237, SoftwareRequestWorksInBlockModeOnlyAndTerminalCountClearsIt) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    program(dma, kSingleToMemory, 0x0200, 3);
    dma.write(Dma8237::kRequest, 0x07);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(dma.current_count(3), 3) << "a software request is for block mode";
    dma.write(Dma8237::kMode, kBlockToMemory);
    dma.bus_slot(kPage1, memory); // the mask does not hold a software request back
    EXPECT_EQ(dma.current_count(3), 0xFFFF);
    EXPECT_EQ(memory.segment()[0x203], 0xFF) << "nobody drove the bus";
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus), 0x08) << "request bit cleared, TC set";
}

TEST(Dma8237, AMaskedChannelsDeviceIsNotServedOnASingleModeSoftwareRequest) {
    // The request bit lets a masked channel into the slot, but in single mode it counts
    // for nothing, and the mask still holds the device's own DREQ back.
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    TestDevice device;
    device.bytes.assign(16, 0x5A);
    dma.connect(3, &device);
    program(dma, kSingleToMemory, 0x0200, 15);
    ASSERT_TRUE(dma.masked(3));
    dma.write(Dma8237::kRequest, 0x07);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(device.position, 0u);
    EXPECT_EQ(dma.current_count(3), 15);
    EXPECT_EQ(memory.segment()[0x200], 0x00);
}

// What one bus slot moves of a device's 5000 bytes into an 8192-byte count, by mode.
struct ModeCase {
    const char* name;
    uint8_t mode;
    size_t moved_in_first_slot;
    bool reaches_terminal_count;
};

std::string case_name(const ModeCase& c) {
    return c.name;
}

void PrintTo(const ModeCase& c, std::ostream* out) {
    *out << case_name(c);
}

class TransferModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TransferModes, MoveWhatTheModeAllows) {
    const ModeCase& row = GetParam();
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    TestDevice device;
    device.bytes.assign(5000, 0x11);
    dma.connect(3, &device);
    program(dma, row.mode, 0x0000, 8191);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(device.position, row.moved_in_first_slot);
    EXPECT_EQ(device.end_of_process, false);
    EXPECT_EQ(memory.segment()[row.moved_in_first_slot - 1], 0x11);
    while (device.dma_request())
        dma.bus_slot(kPage1, memory);
    // Only block mode goes on past the device's bytes, to terminal count.
    EXPECT_EQ(dma.masked(3), row.reaches_terminal_count);
    EXPECT_EQ(memory.segment()[5000], row.reaches_terminal_count ? 0xFF : 0x00);
    EXPECT_EQ(dma.current_count(3), row.reaches_terminal_count ? 0xFFFF : 8191 - 5000);
}

INSTANTIATE_TEST_SUITE_P(Dma8237, TransferModes,
                         ::testing::Values(ModeCase{"Single", kSingleToMemory,
                                                    Dma8237::kSingleTransfersPerSlot, false},
                                           ModeCase{"Demand", kDemandToMemory, 5000, false},
                                           ModeCase{"Block", kBlockToMemory, 5000, true}),
                         testing_support::CaseName());

TEST(Dma8237, AddressWrapsInsideItsPageAndMemoryAt1MiB) {
    // A segment at paragraph 0xF800 covers 0xF8000-0xFFFFF and then, past the 20 address
    // lines, 0x00000-0x07FFF.
    ProgramMemory memory(0xF800, 0, 0x10000);
    Dma8237 dma;
    TestDevice device;
    device.direction = Dma8237::Direction::FromMemory;
    device.bytes.assign(6, 0);
    dma.connect(3, &device);
    for (int i = 0; i < 4; ++i)
        memory.segment()[0x7FFC + i] = static_cast<uint8_t>(0xA0 + i); // 0xFFFFC-0xFFFFF
    memory.segment()[0x8000] = 0xC0;                                   // 0x00000
    program(dma, kSingleFromMemory, 0xFFFC, 0xFFFF);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot({0xF, 0xF, 0xF, 0xF}, memory);
    // 0xFFFFF is followed by 0xF0000, not the program's (open bus): the page register
    // does not count.
    EXPECT_EQ(device.bytes, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xFF, 0xFF}));
    EXPECT_EQ(dma.current_address(3), 0x0002);

    // A service that runs exactly one byte past the page's end: that byte is the page's
    // first again (0xF0000, open bus), not the next page's.
    TestDevice one_past;
    one_past.direction = Dma8237::Direction::FromMemory;
    one_past.bytes.assign(5, 0);
    dma.connect(3, &one_past);
    program(dma, kSingleFromMemory, 0xFFFC, 0xFFFF);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot({0xF, 0xF, 0xF, 0xF}, memory);
    EXPECT_EQ(one_past.bytes, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xFF}));
    EXPECT_EQ(dma.current_address(3), 0x0001);

    TestDevice writer;
    writer.bytes.assign(2, 0x77);
    dma.connect(3, &writer);
    program(dma, kSingleToMemory, 0x1000, 1);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot({0, 0, 0, 0x10}, memory); // page bits above 19 are not wired
    EXPECT_EQ(memory.segment()[0x9000], 0x77) << "physical 0x01000 is offset 0x9000";
    EXPECT_EQ(memory.strays().total(), 2u) << "outside any heap block";
}

TEST(Dma8237, StrayWritesAreCountedByWhereTheyLand) {
    ProgramMemory memory(0x1000, 0x0100, 0xF000); // physical 0x10000-0x1FFFF
    uint8_t* block = memory.allocate(0x10);       // offset 0x100
    Dma8237 dma;
    TestDevice device;
    dma.connect(3, &device);
    auto dma_in = [&](uint8_t page, uint16_t address, uint32_t length) {
        device.bytes.assign(length, 0x3C);
        device.position = 0;
        program(dma, kDemandToMemory, address, static_cast<uint16_t>(length - 1));
        dma.write(Dma8237::kSingleMask, 3);
        dma.bus_slot({page, page, page, page}, memory);
    };
    dma_in(1, 0x0100, 0x10);
    EXPECT_EQ(memory.strays().total(), 0u);
    EXPECT_EQ(block[0xF], 0x3C);
    dma_in(1, 0x00F8, 0x10); // eight into the static data, eight into the block
    EXPECT_EQ(memory.strays().static_data, 8u);
    dma_in(1, 0x0108, 0x10); // eight past the block's end
    EXPECT_EQ(memory.strays().unallocated, 8u);
    dma_in(0, 0xFFFE, 4); // page 0 is not the program's
    EXPECT_EQ(memory.strays().outside_segment, 4u);
    EXPECT_EQ(memory.segment()[0xFFFE], 0x00);
}

// A segment that does not start on a 64 KiB page: a transfer in the page that holds the
// segment's end crosses it. Read from memory, the segment's last bytes come first, then the
// open bus (0xFF); written to memory, the bytes past the end are strays, and not stored.
TEST(Dma8237, ATransferAcrossTheSegmentsEndMeetsTheOpenBus) {
    ProgramMemory memory(0x1800, 0, 0x10000); // physical 0x18000-0x27FFF
    uint8_t* block = memory.allocate(0x10000);
    ASSERT_NE(block, nullptr);
    block[0xFFFD] = 0x12;
    block[0xFFFE] = 0x34;
    block[0xFFFF] = 0x56;
    Dma8237 dma;
    TestDevice device;
    dma.connect(3, &device);
    device.direction = Dma8237::Direction::FromMemory;
    device.bytes.assign(4, 0);
    program(dma, kDemandFromMemory, 0x7FFD, 3); // page 2: physical 0x27FFD-0x28000
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot({2, 2, 2, 2}, memory);
    EXPECT_EQ(device.position, 4u);
    EXPECT_EQ(device.bytes, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0xFF}));

    device.direction = Dma8237::Direction::ToMemory;
    device.bytes.assign(4, 0x5A);
    device.position = 0;
    program(dma, kDemandToMemory, 0x7FFE, 3);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot({2, 2, 2, 2}, memory);
    EXPECT_EQ(device.position, 4u);
    EXPECT_EQ(block[0xFFFE], 0x5A);
    EXPECT_EQ(block[0xFFFF], 0x5A);
    EXPECT_EQ(block[0], 0x00) << "the segment does not wrap round to its start";
    EXPECT_EQ(memory.strays().outside_segment, 2u);
    EXPECT_EQ(memory.strays().total(), 2u);
}

TEST(Dma8237, ModesThatDoNotFitTheDeviceAreFaults) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    TestDevice device;
    device.bytes = {9, 9, 9, 9};
    dma.connect(3, &device);
    program(dma, kSingleFromMemory, 0x0000, 3); // reads memory while the device drives
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(dma.faults().direction_mismatch, 1u);
    EXPECT_EQ(memory.segment()[0], 0);

    device.position = 0;
    program(dma, 0xC7, 0x0000, 3); // cascade
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(device.position, 0u);
    EXPECT_EQ(dma.faults().unsupported_mode, 1u);

    program(dma, kSingleToMemory, 0x0000, 3);
    dma.write(Dma8237::kCommandStatus, Dma8237::kCommandDreqActiveLow);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(dma.faults().unsupported_command, 1u);
    dma.write(Dma8237::kCommandStatus, Dma8237::kCommandDisable);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(device.position, 0u) << "a disabled controller serves nobody";
    // A master clear clears the command register as a hardware reset does: the controller
    // serves again, with no command it does not support.
    dma.write(Dma8237::kMasterClear, 0);
    program(dma, kSingleToMemory, 0x0000, 3);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(device.position, 4u);
    EXPECT_EQ(dma.faults().unsupported_command, 1u);
}

// Down one a byte, whether the device's last byte brings terminal count (a count of 2) or
// the count goes on past it (5: the channel waits at 0x0102 with three bytes to go).
TEST(Dma8237, AddressDecrementGoesDownByOneAByte) {
    for (uint16_t count : {uint16_t{2}, uint16_t{5}}) {
        SCOPED_TRACE(count);
        ProgramMemory memory(0x1000, 0, 0x10000);
        Dma8237 dma;
        TestDevice device;
        device.bytes = {1, 2, 3};
        dma.connect(3, &device);
        program(dma, kSingleToMemory | Dma8237::kModeDecrement, 0x0105, count);
        dma.write(Dma8237::kSingleMask, 3);
        dma.bus_slot(kPage1, memory);
        EXPECT_EQ(memory.segment()[0x105], 1);
        EXPECT_EQ(memory.segment()[0x104], 2);
        EXPECT_EQ(memory.segment()[0x103], 3);
        EXPECT_EQ(memory.segment()[0x102], 0);
        EXPECT_EQ(memory.segment()[0x106], 0);
        EXPECT_EQ(memory.segment()[0x107], 0);
        EXPECT_EQ(dma.current_address(3), 0x0102);
        EXPECT_EQ(dma.current_count(3), static_cast<uint16_t>(count - 3));
        EXPECT_EQ(device.end_of_process, count == 2);
    }
}

TEST(Dma8237, AutoInitializeReloadsAndStaysUnmasked) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    TestDevice device;
    device.bytes = {5, 6, 7};
    dma.connect(3, &device);
    program(dma, kSingleToMemory | Dma8237::kModeAutoInit, 0x0200, 1);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    EXPECT_TRUE(device.end_of_process);
    EXPECT_EQ(device.position, 2u) << "the service ends at terminal count";
    EXPECT_FALSE(dma.masked(3));
    EXPECT_EQ(dma.current_address(3), 0x0200);
    EXPECT_EQ(dma.current_count(3), 1);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(memory.segment()[0x200], 7);
}

// The registers a program reads, as the data sheet gives them: the current address and
// count a byte at a time through the byte-pointer flip-flop, low byte first; the status
// register with the terminal-count bits (cleared by the read) and the request bits of the
// channels whose DREQ is up, masked or not; the temporary register; and nothing from the
// write-only ones.
TEST(Dma8237, TheReadableRegistersReadBackAsTheDataSheetSays) {
    ProgramMemory memory(0x1000, 0, 0x10000);
    Dma8237 dma;
    TestDevice device;
    device.bytes.assign(0x20, 0xAB);
    dma.connect(3, &device);
    program(dma, kSingleToMemory, 0x12F8, 0x000F); // 16 bytes, then terminal count
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    ASSERT_EQ(device.position, 0x10u);
    dma.write(Dma8237::kClearFlipFlop, 0);
    EXPECT_EQ(dma.read(Dma8237::kAddress3), 0x08);
    EXPECT_TRUE(dma.flip_flop());
    EXPECT_EQ(dma.read(Dma8237::kAddress3), 0x13);
    EXPECT_EQ(dma.read(Dma8237::kCount3), 0xFF); // rolled from 0 to 0xFFFF
    EXPECT_EQ(dma.read(Dma8237::kCount3), 0xFF);
    EXPECT_FALSE(dma.flip_flop());
    // Channel 3 reached terminal count and is masked now; its device still asks.
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus), 0x88);
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus), 0x80) << "the read clears the TC bits";
    device.position = device.bytes.size();
    EXPECT_EQ(dma.read(Dma8237::kCommandStatus), 0x00);
    EXPECT_EQ(dma.read(Dma8237::kMasterClear), 0x00); // the temporary register
    for (int offset : {0x9, 0xA, 0xB, 0xC, 0xE, 0xF})
        EXPECT_EQ(dma.read(static_cast<uint8_t>(offset)), 0xFF) << "offset " << offset;
}

// Every transfer type against a device that drives the bus (ToMemory) or takes from it: the
// write and read types move the bytes; verify moves none, but the device is served (and one
// that takes gets the open bus); a type that does not fit the device is noted once; the
// illegal type (11) serves nobody. Memory at 0x100-0x103 holds 0x11, the device 0x5A. The
// same whether the device's last byte brings terminal count (a count of 3) or the device
// runs out before it (7).
TEST(Dma8237, EachTransferTypeMovesWhatTheDataSheetSays) {
    struct Row {
        const char* what;
        uint8_t transfer;
        Dma8237::Direction direction;
        uint8_t memory_after, device_after;
        size_t served;
        uint32_t mismatches, unsupported;
    };
    using D = Dma8237::Direction;
    const Row rows[] = {
        {"write, device drives", Dma8237::kTransferWrite, D::ToMemory, 0x5A, 0x5A, 4, 0, 0},
        {"read, device takes", Dma8237::kTransferRead, D::FromMemory, 0x11, 0x11, 4, 0, 0},
        {"verify, device drives", Dma8237::kTransferVerify, D::ToMemory, 0x11, 0x5A, 4, 1, 0},
        {"verify, device takes", Dma8237::kTransferVerify, D::FromMemory, 0x11, 0xFF, 4, 1, 0},
        {"write, device takes", Dma8237::kTransferWrite, D::FromMemory, 0xFF, 0xFF, 4, 1, 0},
        {"illegal", Dma8237::kModeTransfer, D::ToMemory, 0x11, 0x5A, 0, 0, 1},
    };
    for (uint16_t count : {uint16_t{3}, uint16_t{7}})
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", count " + std::to_string(count));
            ProgramMemory memory(0x1000, 0, 0x10000);
            std::fill(memory.segment() + 0x100, memory.segment() + 0x108, 0x11);
            Dma8237 dma;
            TestDevice device;
            device.bytes.assign(4, 0x5A);
            device.direction = row.direction;
            dma.connect(3, &device);
            program(dma, static_cast<uint8_t>(Dma8237::kModeDemand | row.transfer | 3), 0x0100,
                    count);
            dma.write(Dma8237::kSingleMask, 3);
            dma.bus_slot(kPage1, memory);
            EXPECT_EQ(device.position, row.served);
            EXPECT_EQ(device.end_of_process, row.served == 4 && count == 3);
            EXPECT_EQ(memory.segment()[0x100], row.memory_after);
            EXPECT_EQ(memory.segment()[0x103], row.memory_after);
            EXPECT_EQ(memory.segment()[0x104], 0x11);
            EXPECT_EQ(device.bytes[0], row.device_after);
            EXPECT_EQ(device.bytes[3], row.device_after);
            EXPECT_EQ(dma.faults().direction_mismatch, row.mismatches);
            EXPECT_EQ(dma.faults().unsupported_mode, row.unsupported);
            EXPECT_EQ(dma.current_count(3), static_cast<uint16_t>(count - row.served));
        }
}

// The command register: memory-to-memory, DREQ sense active low and DACK sense active high
// are refused (nothing here is wired so) and nobody is served; the timing and priority bits
// change nothing the model moves.
TEST(Dma8237, CommandBitsTheMachineIsNotWiredForServeNobody) {
    const std::pair<uint8_t, bool> rows[] = {
        {0x01, false}, {0x40, false}, {0x80, false}, {0x02, true},
        {0x08, true},  {0x10, true},  {0x20, true},  {0x00, true},
    };
    for (const auto& [command, serves] : rows) {
        SCOPED_TRACE(static_cast<int>(command));
        ProgramMemory memory(0x1000, 0, 0x10000);
        Dma8237 dma;
        TestDevice device;
        device.bytes.assign(4, 0x5A);
        dma.connect(3, &device);
        dma.write(Dma8237::kCommandStatus, command);
        program(dma, kDemandToMemory, 0x0100, 3);
        dma.write(Dma8237::kSingleMask, 3);
        dma.bus_slot(kPage1, memory);
        EXPECT_EQ(device.position, serves ? 4u : 0u);
        EXPECT_EQ(dma.faults().unsupported_command, serves ? 0u : 1u);
    }
}

// The largest count, 0xFFFF: 65536 bytes, the whole page, terminal count with the last of
// them, and the address back at the page's start.
TEST(Dma8237, ACountOfFFFFMovesAWhole64KiB) {
    ProgramMemory memory(0x1000, 0, 0x10000); // physical 0x10000-0x1FFFF: page 1
    Dma8237 dma;
    TestDevice device;
    device.bytes.resize(0x10001);
    for (size_t i = 0; i < device.bytes.size(); ++i)
        device.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    dma.connect(3, &device);
    program(dma, kDemandToMemory, 0x0000, 0xFFFF);
    dma.write(Dma8237::kSingleMask, 3);
    dma.bus_slot(kPage1, memory);
    EXPECT_EQ(device.position, 0x10000u);
    EXPECT_TRUE(device.end_of_process);
    EXPECT_EQ(memory.segment()[0xFFFF], static_cast<uint8_t>(0xFFFF * 7 + 1));
    EXPECT_EQ(memory.segment()[0], 1);
    EXPECT_EQ(dma.current_address(3), 0x0000);
    EXPECT_EQ(dma.current_count(3), 0xFFFF);
    EXPECT_TRUE(dma.masked(3));
}

} // namespace
} // namespace sim
