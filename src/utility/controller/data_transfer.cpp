#include "utility/controller/data_transfer.h"

#include "utility/controller/command_execution.h"
#include "utility/controller/controller_ports.h"
#include "utility/platform.h"

namespace vm7400 {

namespace {

// Every buffer dma_alloc has handed out, with its size.
struct DmaBuffer {
    const uint8_t* address;
    uint16_t size;
};
constexpr int16_t MAX_DMA_BUFFERS = 32;
DmaBuffer dma_buffers[MAX_DMA_BUFFERS];
int16_t dma_buffer_count = 0;

// Bytes from the start of a block to the page's end that must stay free: the block must end
// two bytes short of the boundary.
constexpr uint32_t PAGE_MARGIN = 2;

uint32_t page_start(const uint8_t* block) {
    uint16_t base = static_cast<uint16_t>(data_segment() * 16);
    return static_cast<uint16_t>(base + segment_offset(block));
}

} // namespace

uint16_t buffer_size(const uint8_t* buffer) {
    if (buffer == nullptr)
        return 0;
    if (buffer == sense_buf)
        return SENSE_BYTES;
    for (int16_t i = 0; i < dma_buffer_count; ++i)
        if (dma_buffers[i].address == buffer)
            return dma_buffers[i].size;
    return 0;
}

void pio_transfer(uint8_t* in_buf, const uint8_t* out_buf) {
    bool to_controller = (port_in(CONTROLLER_STATUS_PORT) & STATUS_TO_CONTROLLER) != 0;
    uint16_t capacity = buffer_size(to_controller ? out_buf : in_buf);
    // The card alone decides how many bytes move; past the buffer's end, bytes it offers
    // are read and dropped and bytes it asks for are zero.
    for (uint32_t i = 0;; ++i) {
        uint8_t st = wait_status(STATUS_REQUEST);
        if (st & STATUS_COMMAND_PHASE)
            return;
        if (to_controller) {
            port_out(CONTROLLER_DATA_PORT, i < capacity ? out_buf[i] : 0);
        } else {
            uint8_t byte = port_in(CONTROLLER_DATA_PORT);
            if (i < capacity)
                in_buf[i] = byte;
        }
    }
}

void dma_transfer(uint8_t* in_buf, const uint8_t* out_buf) {
    bool to_controller = (port_in(CONTROLLER_STATUS_PORT) & STATUS_TO_CONTROLLER) != 0;
    uint8_t mode = to_controller ? DMA_MODE_FROM_MEMORY : DMA_MODE_TO_MEMORY;
    const uint8_t* buffer = to_controller ? out_buf : in_buf;
    port_out(DMA_CLEAR_FLIP_FLOP, mode);
    port_out(DMA_MODE, mode);
    uint32_t physical = ((uint32_t{data_segment()} * 16) & 0xFFFF0) + segment_offset(buffer);
    port_out(DMA_CH3_ADDRESS, static_cast<uint8_t>(physical));
    port_out(DMA_CH3_ADDRESS, static_cast<uint8_t>(physical >> 8));
    port_out(DMA_CH3_PAGE, static_cast<uint8_t>((physical >> 16) & 0x0F));
    // The 8237 moves count + 1 bytes before terminal count.
    uint16_t size = buffer_size(buffer);
    uint16_t count = static_cast<uint16_t>(size > 0 ? size - 1 : 0);
    port_out(DMA_CH3_COUNT, static_cast<uint8_t>(count));
    port_out(DMA_CH3_COUNT, static_cast<uint8_t>(count >> 8));
    port_out(DMA_SINGLE_MASK, DMA_UNMASK_CH3);
    wait_status(STATUS_REQUEST);
    wait_status(STATUS_COMMAND_PHASE);
    port_out(DMA_SINGLE_MASK, DMA_MASK_CH3);
}

uint8_t* dma_alloc(uint16_t size) {
    uint8_t* block = zalloc(size);
    // A block that would cross the page boundary is given back, the rest of the page is
    // taken by a filler that is never used or released, and the allocation is tried again.
    while (page_start(block) + size + PAGE_MARGIN >= 0x10000) {
        uint32_t start = page_start(block);
        zfree(block);
        zalloc(0x10000 - start);
        block = zalloc(size);
    }
    if (dma_buffer_count < MAX_DMA_BUFFERS)
        dma_buffers[dma_buffer_count++] = DmaBuffer{block, size};
    return block;
}

void reset_transfer_state() {
    dma_buffer_count = 0;
}

} // namespace vm7400
