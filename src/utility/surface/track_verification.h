// The write/read-back test of one track with the pattern.
#pragma once

#include <cstdint>

namespace vm7400 {

// Block address of a track's first sector: (cylinder x heads + head) x sectors per track,
// at full width (up to 270,039; a command carries 21 bits).
int32_t track_block_address(int16_t cylinder, int16_t head);

// 0 when the track takes the pattern and gives it back unchanged, -1 otherwise.
int16_t verify_track(int16_t cylinder, int16_t head);
// Columns of the last position text, which the next one moves back over.
extern int16_t verify_progress_width;

// 0 when the first `count` 16-bit words of the two arrays are equal.
int16_t compare_words(const void* first, const void* second, int16_t count);

} // namespace vm7400
