#include "utility/controller/data_transfer.h"

#include <gtest/gtest.h>

#include "support/case_names.h"

#include <cstdio>

#include <cstring>
#include <vector>

#include "machine/machine.h"
#include "support/test_run.h"
#include "utility/controller/command_execution.h"
#include "utility/controller/controller_ports.h"
#include "utility/platform.h"
#include "utility/surface/work_buffers.h"

namespace vm7400 {
namespace {

using testing_support::Rig;
using Kind = sim::Vm7400Card::Misbehaviour::Kind;

std::vector<sim::Machine::PortAccess> writes_to(const sim::Machine& machine, uint16_t port) {
    std::vector<sim::Machine::PortAccess> found;
    for (const auto& access : machine.port_log())
        if (access.write && access.port == port)
            found.push_back(access);
    return found;
}

TEST(DmaTransfer, ProgramsChannelThreeWithThePhysicalAddressAndTheBufferSize) {
    // Data segment 0x1234, buffer at offset 0x5678: physical 0x179B8.
    sim::MachineConfig config;
    config.paragraph = 0x1234;
    config.heap_start = 0x5678;
    Rig rig(config);
    rig.add_drive(0, sim::Geometry{4, 1, 512});
    testing_support::Console console("", &rig.machine());
    uint8_t* buffer = dma_alloc(512);
    ASSERT_EQ(segment_offset(buffer), 0x5678);
    rig.machine().record_ports(true);
    fill_command_block(OP_READ, 0, 1, 0);
    ASSERT_EQ(run_command(buffer, nullptr, 0), 0);

    const sim::Machine& m = rig.machine();
    // Every write to the 8237 and the page register, in order: channel 3 masked before
    // anything (a channel left unmasked must not serve the new command with old values),
    // then flip-flop, mode, address, page and count, and only then unmasked; masked again
    // once the status phase shows. The count is 511: the 8237 stops at the buffer's end.
    std::vector<std::pair<uint16_t, uint8_t>> dma_writes;
    for (const auto& access : m.port_log())
        if (access.write && (access.port <= 0x0F || access.port == DMA_CH3_PAGE))
            dma_writes.emplace_back(access.port, access.value);
    EXPECT_EQ(dma_writes, (std::vector<std::pair<uint16_t, uint8_t>>{
                              {DMA_SINGLE_MASK, DMA_MASK_CH3},
                              {DMA_CLEAR_FLIP_FLOP, DMA_MODE_TO_MEMORY},
                              {DMA_MODE, DMA_MODE_TO_MEMORY},
                              {DMA_CH3_ADDRESS, 0xB8},
                              {DMA_CH3_ADDRESS, 0x79},
                              {DMA_CH3_PAGE, 0x01},
                              {DMA_CH3_COUNT, 0xFF},
                              {DMA_CH3_COUNT, 0x01},
                              {DMA_SINGLE_MASK, DMA_UNMASK_CH3},
                              {DMA_SINGLE_MASK, DMA_MASK_CH3},
                          }));
    EXPECT_EQ(m.memory.strays().total(), 0u);
    EXPECT_TRUE(m.dma.masked(3));
    // The sector (freshly created image: zeros) landed where the channel pointed.
    EXPECT_EQ(m.dma.current_address(3), static_cast<uint16_t>(0x79B8 + 512));
}

TEST(DmaTransfer, ReadFillsInBufAndWriteTakesOutBufOnly) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{4, 1, 512});
    rig.enter();
    std::memset(track_read_buf, 0x11, TRACK_BUFFER_BYTES);
    std::memset(sector_in_buf, 0x22, SECTOR_BUFFER_BYTES);
    for (int i = 0; i < 512; ++i)
        sector_out_buf[i] = static_cast<uint8_t>(i * 7);
    rig.machine().record_ports(true);
    fill_command_block(OP_WRITE, 3, 1, 0);
    ASSERT_EQ(run_command(track_read_buf, sector_out_buf, 0), 0);
    EXPECT_EQ(writes_to(rig.machine(), DMA_MODE)[0].value, DMA_MODE_FROM_MEMORY);
    EXPECT_EQ(track_read_buf[0], 0x11) << "a write leaves in_buf alone";
    std::vector<uint8_t> block = rig.read_block(0, 3);
    EXPECT_EQ(std::memcmp(block.data(), sector_out_buf, 512), 0);

    fill_command_block(OP_READ, 3, 1, 0);
    ASSERT_EQ(run_command(sector_in_buf, track_pattern_buf, 0), 0);
    EXPECT_EQ(std::memcmp(sector_in_buf, sector_out_buf, 512), 0);
    EXPECT_EQ(track_pattern_buf[0], 0xB6) << "a read leaves out_buf alone";
}

TEST(DataTransfer, NothingIsWrittenOrReadOutsideTheBuffer) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{4, 1, 512});
    // A read that sends 600 bytes more than the track buffer holds.
    rig.machine().card.set_misbehaviour({Kind::ExtraData, 1, 600});
    rig.enter();
    uint8_t* after = track_read_buf + TRACK_BUFFER_BYTES;
    std::vector<uint8_t> beyond(after, after + 1024);
    fill_command_block(OP_READ, 0, 18, 0xC0);
    EXPECT_EQ(run_command(track_read_buf, track_pattern_buf, 0), -1);
    EXPECT_EQ(sense_buf[0] & 0x3F, sim::Vm7400Card::kSenseCutShort);
    EXPECT_EQ(std::vector<uint8_t>(after, after + 1024), beyond);
    EXPECT_EQ(rig.machine().memory.strays().total(), 0u);

    // Request sense that offers 600 bytes: sense_buf keeps ten, the rest are dropped; the
    // byte just past it (the next record of the data segment) is not written.
    uint8_t* past_sense = segment_pointer(static_cast<uint16_t>(segment_offset(sense_buf) + 10));
    *past_sense = 0xEE;
    rig.machine().card.set_misbehaviour({Kind::ExtraData, 4, 600});
    fill_command_block(OP_READ, 1000, 1, 0);
    EXPECT_EQ(run_command(sector_in_buf, sector_out_buf, 0), -1);
    EXPECT_EQ(rig.machine().card.log().back().in.size(), 604u);
    EXPECT_EQ(sense_buf[0], 0xA1);
    EXPECT_EQ(*past_sense, 0xEE);

    // A drive characteristics command whose card takes 600 bytes more than the buffer:
    // zeros after the buffer's end.
    rig.machine().card.set_misbehaviour({Kind::ExtraData, 5, 600});
    std::memset(sector_out_buf, 0x5A, SECTOR_BUFFER_BYTES);
    sector_out_buf[SECTOR_BUFFER_BYTES] = 0xEE; // the byte just past it is not sent
    fill_command_block(OP_DRIVE_CHARACTERISTICS, 0, 3, 0);
    EXPECT_EQ(run_command(sector_in_buf, sector_out_buf, 0), 0);
    const auto& out = rig.machine().card.log().back().out;
    ASSERT_EQ(out.size(), 610u);
    EXPECT_EQ(out[511], 0x5A);
    EXPECT_EQ(out[512], 0x00);
    EXPECT_EQ(out[609], 0x00);
}

TEST(DataTransfer, ExtraBytesAfterAReadFromTheCardsTrackBufferAreZero) {
    // 256-byte sectors: a track is 8448 bytes, so 600 more still fit the 9216-byte buffer
    // and the 8237 does not stop them. The read is served from the card's track buffer.
    Rig rig;
    rig.add_drive(0, sim::Geometry{4, 1, 256});
    rig.enter();
    fill_command_block(OP_WRITE, 0, 33, 0xC0);
    ASSERT_EQ(run_command(track_read_buf, track_pattern_buf, 0), 0);
    std::memset(track_read_buf, 0x77, TRACK_BUFFER_BYTES);
    rig.machine().card.set_misbehaviour({Kind::ExtraData, 2, 600});
    fill_command_block(OP_READ, 0, 33, 0xC0);
    EXPECT_EQ(run_command(track_read_buf, track_pattern_buf, 0), 0);
    EXPECT_EQ(std::memcmp(track_read_buf, track_pattern_buf, 8448), 0);
    for (int i = 8448; i < 8448 + 600; ++i)
        ASSERT_EQ(track_read_buf[i], 0) << i;
    EXPECT_EQ(track_read_buf[8448 + 600], 0x77);
}

TEST(DataTransfer, AFormatHasNoDataPhase) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{3, 2, 512});
    rig.enter();
    fill_command_block(OP_FORMAT_DRIVE, 0, 3, 0);
    EXPECT_EQ(run_command(sector_in_buf, sector_out_buf, -1), 0);
    EXPECT_EQ(rig.trace().back(), "cdb=04 00 00 00 03 00 status=00");
    std::vector<uint8_t> last = rig.read_block(0, 3 * 2 * 18 - 1);
    EXPECT_EQ(last[0], sim::Vm7400Card::kFormatFill);
}

// dma_alloc at a chosen start in its page: data segment 0x0800 puts the page boundary at
// offset 0x8000, and the heap starts where the case needs it.
struct AllocCase {
    uint16_t size;
    uint32_t start;  // where the first try lands in its page
    uint32_t filler; // 0: accepted as it is
};

std::string case_name(const AllocCase& c) {
    char name[32];
    std::snprintf(name, sizeof name, "Size%u_At%04X", c.size, c.start);
    return std::string(name);
}

void PrintTo(const AllocCase& c, std::ostream* out) {
    *out << case_name(c);
}

class DmaAlloc : public ::testing::TestWithParam<AllocCase> {};

TEST_P(DmaAlloc, KeepsEveryBufferInsideOnePage) {
    const AllocCase& c = GetParam();
    sim::MachineConfig config;
    config.paragraph = 0x0800;
    config.heap_start = c.start - 0x8000;
    config.heap_end = 0x10000;
    Rig rig(config);
    testing_support::Console console("", &rig.machine());
    uint8_t* block = dma_alloc(c.size);
    uint32_t offset = segment_offset(block);
    if (c.filler == 0) {
        EXPECT_EQ(offset, config.heap_start);
    } else {
        EXPECT_EQ(
            rig.machine().memory.block_size(rig.machine().memory.segment() + config.heap_start),
            c.filler);
        EXPECT_EQ(offset, 0x8000u) << "the new block starts the next page";
    }
    EXPECT_EQ(buffer_size(block), c.size);
    uint32_t start = (0x8000 + offset) & 0xFFFF;
    EXPECT_LE(start + c.size + 2, 0x10000u);
}

INSTANTIATE_TEST_SUITE_P(Starts, DmaAlloc,
                         ::testing::Values(AllocCase{512, 0xFDFD, 0}, AllocCase{512, 0xFDFE, 514},
                                           AllocCase{512, 0xFF00, 256}, AllocCase{9216, 0xDBFD, 0},
                                           AllocCase{9216, 0xDBFE, 0x2402}),
                         testing_support::CaseName());

TEST(DmaAllocTest, TestsTheReplacementBlockToo) {
    // A 300-byte gap low in the heap takes the filler, so the replacement lands where the
    // first try did, across the boundary, and must be refused in its turn.
    sim::MachineConfig config;
    config.paragraph = 0x0800;
    config.heap_start = 0;
    config.heap_end = 0x10000;
    Rig rig(config);
    testing_support::Console console("", &rig.machine());
    sim::ProgramMemory& memory = rig.machine().memory;
    uint8_t* gap = memory.allocate(300);
    memory.allocate(0x7F00 - 300);
    memory.release(gap);
    uint8_t* block = dma_alloc(512);
    EXPECT_EQ(segment_offset(block), 0x8000);
}

TEST(DmaAllocTest, TheDefaultMachineTakesTheFillerPathForTheFirstTrackBuffer) {
    Rig rig;
    rig.enter();
    EXPECT_EQ(segment_offset(track_pattern_buf), 0x2800);
    EXPECT_EQ(rig.machine().memory.block_size(rig.machine().memory.segment() + 0x0800), 0x2000u);
    for (uint8_t* buffer : {track_pattern_buf, track_read_buf, sector_in_buf, sector_out_buf}) {
        uint32_t start = (0xD800 + segment_offset(buffer)) & 0xFFFF;
        EXPECT_LE(start + buffer_size(buffer), 0x10000u);
    }
}

} // namespace
} // namespace vm7400
