/*
 * Tests a track by writing the pattern, reading it back and comparing the two buffers. The block
 * address and the transfer length come from the working parameter table, so derive_parameters must
 * have run, and the pattern buffer must be filled first.
 */
#include "utility/surface/track_verification.h"

#include <cstring>

#include "utility/controller/command_execution.h"
#include "utility/controller/controller_ports.h"
#include "utility/params/param_table.h"
#include "utility/platform.h"
#include "utility/surface/work_buffers.h"

namespace vm7400 {

int16_t verify_progress_width = 15;

namespace {

constexpr uint8_t VERIFY_CONTROL = 0xC0;

} // namespace

// With 8 heads and 18 sectors, cylinder 2, head 3 gives (16 + 3) x 18 = 342.
int32_t track_block_address(int16_t cylinder, int16_t head) {
    return (int32_t{cylinder} * param_table[HEADS].value + head) *
           param_table[SECTORS_PER_TRACK].value;
}

// A count of zero or less compares as equal; a negative one would otherwise become a huge size.
int16_t compare_words(const void* first, const void* second, int16_t count) {
    if (count <= 0)
        return 0;
    return std::memcmp(first, second, static_cast<size_t>(count) * 2) != 0 ? -1 : 0;
}

int16_t verify_track(int16_t cylinder, int16_t head) {
    int32_t block = track_block_address(cylinder, head);
    // Written over the previous position text: back by the width that text had (15, or
    // 16 from cylinder 1000 on).
    con_printf("\033[%dDcyl %3d, head %1d", verify_progress_width, cylinder, head);
    // Set after printing, because the move back needs the width of the text before this one.
    verify_progress_width = static_cast<int16_t>(cylinder >= 1000 ? 16 : 15);
    uint8_t sectors = static_cast<uint8_t>(param_table[SECTORS_PER_TRACK].value);
    fill_command_block(OP_WRITE, block, sectors, VERIFY_CONTROL);
    if (run_command(track_read_buf, track_pattern_buf, 0) != 0)
        return -1;
    fill_command_block(OP_READ, block, sectors, VERIFY_CONTROL);
    // Must return before the compare: the buffer may still hold the pattern from the previous
    // track and would match.
    if (run_command(track_read_buf, track_pattern_buf, 0) != 0)
        return -1;
    // 18 x 2 x 128 = 4608 words fill the buffer; 33 x 1 x 128 = 4224 fit in it.
    int16_t words = static_cast<int16_t>(param_table[SECTORS_PER_TRACK].value *
                                         param_table[SECTOR_SIZE].value * 128);
    return compare_words(track_read_buf, track_pattern_buf, words) != 0 ? -1 : 0;
}

} // namespace vm7400
