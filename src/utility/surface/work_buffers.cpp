/*
 * Allocates the transfer buffers and fills one with the test pattern, which has to happen before
 * the first command uses them.
 */
#include "utility/surface/work_buffers.h"

#include "utility/controller/data_transfer.h"
#include "utility/surface/bad_tracks.h"

namespace vm7400 {

uint8_t* track_pattern_buf;
uint8_t* track_read_buf;
uint8_t* sector_in_buf;
uint8_t* sector_out_buf;

int16_t alloc_buffers() {
    track_pattern_buf = dma_alloc(TRACK_BUFFER_BYTES);
    track_read_buf = dma_alloc(TRACK_BUFFER_BYTES);
    sector_in_buf = dma_alloc(SECTOR_BUFFER_BYTES);
    sector_out_buf = dma_alloc(SECTOR_BUFFER_BYTES);
    for (int16_t i = 0; i < PATTERN_WORDS; ++i) {
        track_pattern_buf[2 * i] = PATTERN_EVEN;
        track_pattern_buf[2 * i + 1] = PATTERN_ODD;
    }
    // verify_and_recover adds to this list without clearing it first.
    bad_track_list = nullptr;
    return 0;
}

// Clears the pointers without freeing the blocks; alloc_buffers must run again before the next
// transfer.
void reset_work_buffer_state() {
    track_pattern_buf = nullptr;
    track_read_buf = nullptr;
    sector_in_buf = nullptr;
    sector_out_buf = nullptr;
}

} // namespace vm7400
