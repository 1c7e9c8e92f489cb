// What a command line makes of the simulated machine, for every host that runs the utility
// from one (the terminal's and the browser's): the errors about its drives, the machine with
// those drives attached, and the run's session on it.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "files/output_policy.h"
#include "machine/machine.h"
#include "seam/command_line.h"

namespace platform {

// An error about the drive of --drive UNIT=PATH, naming the option; the path the error
// starts with is not said twice.
std::string drive_option_error(int unit, const std::string& path, const std::string& error);

// The drives' images and descriptions of the line (as far as it was read), which no output
// of the run may be.
files::GuardedFiles guarded_files(const CommandLine& line);

// No two of the files a run writes may be one file, by device and inode: a drive attached
// twice, one drive's image as another's description, or the trace (null: none; its path
// for the error) over a drive's files. If they are, the error.
bool files_distinct(const CommandLine& line, const files::FileIdentity* trace,
                    const std::string& trace_path, std::string* error);

// Whether every --defect lies on its drive (`geometries` by unit); if not, the error.
bool defects_fit(const CommandLine& line, const std::array<sim::Geometry, 8>& geometries,
                 std::string* error);

// The machine, its segment the program's own, with the drives attached (null: no drive at
// that unit) and the line's defects and track time given to the card. The trace is the
// caller's.
std::unique_ptr<sim::Machine> machine_for(const CommandLine& line,
                                          const std::array<sim::DriveImage*, 8>& drives);

// A fresh session for a run on `machine`: the host's keyboard, and the clock --clock pins.
void begin_session(const CommandLine& line, sim::Machine* machine);

} // namespace platform
