/*
 * Holds the default drive parameters and works out the values that depend on them.
 * reset_param_state copies the defaults over the working table, the editor may then change rows 0
 * to 8, and derive_parameters turns the result into sectors per track, cylinder size and largest
 * partition. These are stored, so they stay stale after an edit until it runs again.
 */
#include "utility/params/param_table.h"

#include <cstring>

namespace vm7400 {

// clang-format off
const ParamEntry default_param_table[PARAM_ROWS] = {
    //value lowest highest default scale row column
    {   3,    0,    16,     3,    1,   9,  24},   // INTERLEAVE
    {   4,    1,     8,     4,    4,   9,  45},   // CLUSTER_SIZE
    {   2,    1,     2,     2,    1,   9,  68},   // SECTOR_SIZE
    {   1,    1,   255,     1,    1,  11,  24},   // STEP_WIDTH
    {   1,    1,   255,     1,    1,  11,  45},   // STEP_PERIOD
    {   0,    0,     2,     0,    1,  11,  68},   // STEP_MODE
    { 128,    0,   255,   128,    1,  10,  24},   // REDUCED_WRITE_CYL
    {   8,    1,     8,     8,    1,  10,  45},   // HEADS
    { 306,    1,  1023,   306,    1,  10,  68},   // CYLINDERS
    {  18,    0,     0,     0,    0,   0,   0},   // SECTORS_PER_TRACK
    {   0,    0,     0,     0,    0,   0,   0},   // LAST_PARTITION
    {   0,   72,   448,     0,    0,   0,   0},   // DERIVED: cylinder_size_k, max_partition_size
};

// Indexed by the same row number as the parameter table, so both must keep the same order.
const char prompt_table[EDITABLE_ROWS][PROMPT_SLOT] = {
    "Interleave factor ",
    "Cluster size (4,8,16,32 sec/clus) ",
    "Sector size (1=256, 2=512 byte/sector) ",
    "Step width in micro second ",
    "Step period in 0.049 msec increment ",
    "Step mode ",
    "Reduced write current addr at cyl ",
    "Number of heads ",
    "Number of cylinders ",
};
// clang-format on

void derive_parameters() {
    // All in 16-bit arithmetic; the divisions truncate, the first one before multiplying.
    param_table[SECTORS_PER_TRACK].value = param_table[SECTOR_SIZE].value == 1 ? 33 : 18;
    // By default 8 x 18 = 144. It divides 1024 below, so heads must not be 0; the table's lower
    // limit is 1.
    int16_t per_cylinder =
        static_cast<int16_t>(param_table[HEADS].value * param_table[SECTORS_PER_TRACK].value);
    int16_t cylinder_units = static_cast<int16_t>(per_cylinder * param_table[SECTOR_SIZE].value);
    // Four 256-byte units make a KiB: 144 x 2 = 288, and 288 / 4 = 72.
    cylinder_size_k = static_cast<int16_t>(cylinder_units / 4);
    // 1024 / 144 gives 7, then 7 x 16 = 112 and 112 x 4 = 448.
    int16_t cylinders_per_k = static_cast<int16_t>(1024 / per_cylinder);
    int16_t per_cluster_size = static_cast<int16_t>(cylinders_per_k * 16);
    max_partition_size = static_cast<int16_t>(per_cluster_size * param_table[CLUSTER_SIZE].value);
    // A partition cannot exceed the unit, so the default 448 becomes 306.
    if (max_partition_size > param_table[CYLINDERS].value)
        max_partition_size = param_table[CYLINDERS].value;
}

// Copies all twelve rows, so the derived sizes also return to 72 and 448.
void reset_param_state() {
    std::memcpy(param_table, default_param_table, sizeof param_table);
}

} // namespace vm7400
