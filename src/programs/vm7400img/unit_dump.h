// What `dump` prints of a prepared unit: the vm7400init --batch options that make the same
// unit again on a drive of the same geometry, one option a line (so that a label with a
// blank stays one word: grep -v '^#' | xargs -d '\n' vm7400init --batch --drive NEW.img),
// with a comment line, "# ...", for each thing the options cannot say: the drive's own bad
// tracks (what --defect gives a simulated drive), a label the batch options would refuse
// or change.
#pragma once

#include "unit/prepared_unit.h"

namespace img {

// Writes the options to standard output. Returns the exit status (65: no parameter
// sector, or records the dialogue cannot have made).
int dump_unit(PreparedUnit& unit);

} // namespace img
