// The drive parameter table: twelve rows of seven 16-bit words. Rows 0-8 are the
// parameters the operator may edit, with their limits, default, display scale and the
// screen position of their number in the parameter box; rows 9-11 are filled by the
// program.
#pragma once

#include <cstdint>

namespace vm7400 {

struct ParamEntry {
    int16_t value;         // current value, in table units
    int16_t lowest;        // lowest value the editor accepts
    int16_t highest;       // highest value the editor accepts
    int16_t default_value; // default
    int16_t scale;         // table units to display units
    int16_t screen_row;    // where the number stands in the parameter box
    int16_t screen_column;
};
static_assert(sizeof(ParamEntry) == 14, "seven 16-bit words");

enum ParamRow : int16_t {
    INTERLEAVE = 0,        // interleave factor
    CLUSTER_SIZE = 1,      // sectors per cluster / 4
    SECTOR_SIZE = 2,       // 1 = 256-byte sectors, 2 = 512-byte sectors
    STEP_WIDTH = 3,        // step pulse width, microseconds
    STEP_PERIOD = 4,       // step period, 0.049 ms increments
    STEP_MODE = 5,         // step mode, passed to the controller unchanged
    REDUCED_WRITE_CYL = 6, // first cylinder written with reduced current
    HEADS = 7,             // number of heads
    CYLINDERS = 8,         // number of cylinders
    SECTORS_PER_TRACK = 9, // derived from SECTOR_SIZE
    LAST_PARTITION = 10,   // index of the unit's last partition
    DERIVED = 11,          // words 1 and 2: cylinder_size_k, max_partition_size
};

constexpr int16_t PARAM_ROWS = 12;
constexpr int16_t EDITABLE_ROWS = 9;
constexpr int16_t PROMPT_SLOT = 45;

extern const ParamEntry default_param_table[PARAM_ROWS];
// In the data segment (flow/data_segment.h).
extern ParamEntry (&param_table)[PARAM_ROWS];
extern const char prompt_table[EDITABLE_ROWS][PROMPT_SLOT];

// The derived sizes live in the words of row DERIVED: the size of one cylinder in KiB,
// and the largest partition in cylinders.
inline int16_t& cylinder_size_k = param_table[DERIVED].lowest;
inline int16_t& max_partition_size = param_table[DERIVED].highest;

// Sectors per track, cylinder size and maximum partition size from the working table.
void derive_parameters();

// The working table as at program start.
void reset_param_state();

} // namespace vm7400
