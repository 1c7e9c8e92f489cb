// What `info` shows of a prepared unit, as text or as one JSON document, and what `check`
// finds wrong with it.
//
// The JSON document is the unit's one description (unit/unit_schema.h).
#pragma once

#include <string>

#include "unit/prepared_unit.h"
#include "unit/unit_validator.h"

namespace img {

// Writes the report to standard output. Returns the exit status.
int show_info(PreparedUnit& unit, bool json);

// Checks every partition (or only `partition`, -1 for all), one line on standard output
// for each problem. Returns 0 when there is none, 1 otherwise, 74 on a read error.
int check_unit(PreparedUnit& unit, int partition);

} // namespace img
