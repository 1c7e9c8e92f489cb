/*
 * Runs the dialogue for one disk unit after another, with the current unit in the shared
 * unit_number. The work buffers are allocated once; each pass then draws the banner, which also
 * restores the parameter table, and takes an accepted unit through parameters, format,
 * verification and partitioning. That order matters: verification needs the derived geometry, and
 * it may lower the cylinder count that partitioning divides up.
 */
#include "utility/flow/main_loop.h"

#include "utility/controller/command_execution.h"
#include "utility/controller/data_transfer.h"
#include "utility/controller/drive_characteristics.h"
#include "utility/flow/console_dialogue.h"
#include "utility/flow/data_segment.h"
#include "utility/params/param_table.h"
#include "utility/params/parameter_review.h"
#include "utility/platform.h"
#include "utility/surface/bad_tracks.h"
#include "utility/surface/format_pass.h"
#include "utility/surface/work_buffers.h"
#include "utility/volumes/partition_plan.h"

namespace vm7400 {

namespace {

constexpr const char* RULE =
    "__________________________________________________________________________";

} // namespace

void reset_program_state() {
    unit_number = 0;
    reset_param_state();
    reset_command_state();
    reset_transfer_state();
    reset_drive_characteristics_state();
    reset_work_buffer_state();
    reset_bad_track_state();
    reset_partition_state();
}

void show_banner() {
    // Verification can lower the cylinder count and partitioning sets the last partition index, so
    // each unit has to start from a fresh copy of the defaults.
    reset_param_state();
    // Clear and home: the fixed positions of the parameter box count from row 1.
    con_printf("\033[2J\033[H\033[1m%s\n\n", RULE);
    con_printf("\tVelmora Co. VM7400 Hard Disk ");
    con_printf("Initialization Utility\n");
    con_printf("\t\tRelease %s, version %s\n", RELEASE_DATE, RELEASE_VERSION);
    con_printf("%s\n", RULE);
    con_printf("\033[0m");
}

void main() {
    alloc_buffers();
    for (;;) {
        show_banner();
        con_printf("\n\n\033[sFormat hard disk for unit %d:", unit_number);
        // A no skips just these four stages; the unit number still advances below.
        if (ask_yes_no('y')) {
            review_parameters();
            format_unit();
            verify_and_recover();
            partition_unit();
        }
        unit_number = static_cast<int16_t>(unit_number + 1);
        // The card addresses units 0 to 7 only: after unit 7 there is no other to offer.
        if (unit_number > HIGHEST_UNIT)
            break;
        con_printf("\nFormat another");
        if (ask_yes_no('n') != -1)
            break;
    }
    con_printf("Please boot the system. \n");
    exit_program(0);
}

} // namespace vm7400
