#include "utility/flow/data_segment.h"

namespace vm7400 {

DataSegment program_data_segment;
int16_t unit_number;

// Bound before any code runs (constant initialization), so no start-up order can see them
// unbound.
constinit CommandBlock& command_block = program_data_segment.records.command_block;
constinit uint8_t (&sense_buf)[SENSE_BYTES] = program_data_segment.records.sense_buf;
constinit uint8_t (&drive_setup_copy)[DRIVE_SETUP_BYTES] =
    program_data_segment.records.drive_setup_copy;
constinit ParamEntry (&param_table)[PARAM_ROWS] = program_data_segment.records.param_table;

} // namespace vm7400
