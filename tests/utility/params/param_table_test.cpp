/*
 * Checks the values derived from the parameter table against worked figures, and that a reset
 * restores both the table and the derived values. All of these are globals, so each test resets
 * them before it sets its own.
 */
#include "utility/params/param_table.h"

#include <gtest/gtest.h>

#include "support/case_names.h"

namespace vm7400 {
namespace {

// sector_size is a code, 1 for 256 bytes and 2 for 512.
struct DeriveCase {
    int16_t sector_size, heads, cylinders, cluster_size;
    int16_t per_track, cylinder_k, max_partition;
};

std::string case_name(const DeriveCase& c) {
    return std::string(c.sector_size == 1 ? "Sectors256_" : "Sectors512_") +
           std::to_string(c.cylinders) + "x" + std::to_string(c.heads) + "_Cluster" +
           std::to_string(c.cluster_size);
}

void PrintTo(const DeriveCase& c, std::ostream* out) {
    *out << case_name(c);
}

class DeriveParameters : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(DeriveParameters, FollowsTheWorkedValues) {
    const DeriveCase& c = GetParam();
    reset_param_state();
    param_table[SECTOR_SIZE].value = c.sector_size;
    param_table[HEADS].value = c.heads;
    param_table[CYLINDERS].value = c.cylinders;
    param_table[CLUSTER_SIZE].value = c.cluster_size;
    derive_parameters();
    EXPECT_EQ(param_table[SECTORS_PER_TRACK].value, c.per_track);
    EXPECT_EQ(cylinder_size_k, c.cylinder_k);
    EXPECT_EQ(max_partition_size, c.max_partition);
}

// The maximum is 1024 over the sectors in a cylinder, rounded down, times 16, times the cluster
// size, capped at the cylinder count. First row: 1024 / (8 * 18) is 7, 7 * 16 * 4 is 448, capped
// to 306. Cylinder size is in whole KiB: 33 sectors of 256 bytes are 8.25, kept as 8.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, DeriveParameters,
    ::testing::Values(DeriveCase{2, 8, 306, 4, 18, 72, 306}, DeriveCase{1, 8, 306, 4, 33, 66, 192},
                      DeriveCase{2, 4, 615, 1, 18, 36, 224}, DeriveCase{2, 8, 1023, 8, 18, 72, 896},
                      DeriveCase{1, 1, 1023, 8, 33, 8, 1023}, DeriveCase{2, 6, 820, 4, 18, 54, 576},
                      // 1024 / 144 is 7: the uncapped maximum is 448
                      DeriveCase{2, 8, 1000, 4, 18, 72, 448}),
    testing_support::CaseName());

TEST(ParamTable, ResetRestoresEveryRowAndTheDerivedDefaults) {
    reset_param_state();
    param_table[CYLINDERS].value = 12;
    param_table[LAST_PARTITION].value = 3;
    cylinder_size_k = 1;
    max_partition_size = 2;
    reset_param_state();
    EXPECT_EQ(param_table[CYLINDERS].value, 306);
    EXPECT_EQ(param_table[LAST_PARTITION].value, 0);
    EXPECT_EQ(cylinder_size_k, 72);
    // Not capped at the 306 cylinders: the cap applies once derive_parameters runs on the same
    // rows.
    EXPECT_EQ(max_partition_size, 448);
    EXPECT_EQ(param_table[CLUSTER_SIZE].scale, 4);
    EXPECT_EQ(param_table[HEADS].screen_row, 10);
    EXPECT_EQ(param_table[HEADS].screen_column, 45);
}

} // namespace
} // namespace vm7400
