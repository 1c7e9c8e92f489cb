/*
 * Shows the default parameters in a box, lets the operator change them, then derives the dependent
 * values and sends the drive characteristics. Edited and derived numbers are printed over the old
 * ones at fixed screen positions, so the box layout and the coordinates must change together.
 */
#include "utility/params/parameter_review.h"

#include "utility/controller/drive_characteristics.h"
#include "utility/flow/console_dialogue.h"
#include "utility/params/param_table.h"
#include "utility/platform.h"

namespace vm7400 {

void review_parameters() {
    con_printf("\033[u\033[K");
    con_printf("| Default Disk Parameters:\n");
    // The box shows the defaults in display units: cluster size 4 x 4 sectors, sector size
    // code 2 x 256 bytes.
    con_printf("| Interleave factor  - %03d ", 3);
    con_printf(" Cluster size  - %03d ", 16);
    con_printf(" Sector size     - %03d \t|\n", 512);
    con_printf("| Reduce wrt cur cyl - %03d ", 128);
    con_printf(" No. of heads  - %03d ", 8);
    con_printf(" No.of cylinders - %03d \t|\n", 306);
    con_printf("| Step width (u sec) - %03d ", 1);
    con_printf(" Step period   - %03d ", 1);
    con_printf(" Step mode       - %03d \t|\n", 0);
    // These two come from the working table, which still holds the preset 448 and 72 after the
    // banner; the numbers above are literals and must be kept equal to the default table.
    con_printf("| Max partition size - %03d ", max_partition_size);
    con_printf(" Cylinder size - %03dk ", cylinder_size_k);
    con_printf("                  \t|\n");
    // Moves the dialogue line below the finished box, so that later prompts do not erase it.
    con_printf("\n\033[s");

    con_printf("Assign Disk Parameter to reconfigure hard disk");
    if (ask_yes_no('n'))
        edit_parameters();
    // Needed even when nothing was edited: it caps the largest partition, 448 to 306 with the
    // defaults.
    derive_parameters();
    con_printf("\033[12;24f\033[1m%03d\033[0m", max_partition_size);
    con_printf("\033[12;45f\033[1m%03d\033[0m", cylinder_size_k);
    send_drive_params();
}

void edit_parameters() {
    // Both words have seven letters, so nothing of the old one remains.
    con_printf("\033[8;3f\033[1mCurrent\033[0m");
    for (int16_t i = 0; i < EDITABLE_ROWS; ++i) {
        ParamEntry& row = param_table[i];
        con_printf("\033[u\033[K");
        row.value =
            prompt_number(prompt_table[i], row.lowest, row.highest, row.default_value, row.scale);
        // The box already shows the default.
        if (row.value == row.default_value)
            continue;
        // The scale column does not serve here: sector size has scale 1, yet code 1 must appear as
        // 256.
        int16_t shown = row.value;
        if (i == SECTOR_SIZE)
            shown = static_cast<int16_t>(row.value * 256);
        else if (i == CLUSTER_SIZE)
            shown = static_cast<int16_t>(row.value * 4);
        // Builds two-digit coordinates, row 9 as 09, so positions must stay below 100.
        con_printf("\033[%c%c;%c%cf\033[1m%03d\033[0m", '0' + row.screen_row / 10,
                   '0' + row.screen_row % 10, '0' + row.screen_column / 10,
                   '0' + row.screen_column % 10, shown);
    }
}

} // namespace vm7400
