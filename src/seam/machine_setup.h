// What a command line makes of the simulated machine, for every host that runs the utility
// from one (the terminal's and the browser's): the errors about its drives, the machine with
// those drives attached, and the run's session on it.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "seam/command_line.h"

namespace platform {

// An error about the drive of --drive UNIT=PATH, naming the option; the path the error
// starts with is not said twice.
std::string drive_option_error(int unit, const std::string& path, const std::string& error);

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
