// Standard output, as the system's own tools treat it: output that could not be written is
// an error of the run. A write that failed is noted, and at the end of the program standard
// output is flushed and closed; the caller then says what went wrong in one line and ends
// with a status that is not 0.
#pragma once

namespace files {

// A write to descriptor 1 that failed with `error` (for output that bypasses stdio).
void note_output_error(int error);

// Flushes and closes standard output (stdio's stream and descriptor 1): 0 when everything
// written to it got there, else the cause (the first noted one, or the flush's or close's).
int close_standard_output();

} // namespace files
