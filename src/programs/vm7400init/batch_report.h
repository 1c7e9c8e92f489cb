// The report of a batch preparation: every unit it named, read back from its drive through
// the unit's readers (the document vm7400img info --json gives of it, unit_schema.h), with
// what the run did there, taken from the utility's own records as each unit's part ends:
// the bad tracks the verification found (a drive that lacks a head or cylinder the card was
// given has bad tracks its description cannot keep), and the notes of the plan.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "programs/vm7400init/batch_options.h"
#include "seam/command_line.h"
#include "utility/volumes/unit_notes.h"

namespace platform {

// What the run did of one unit.
struct UnitRun {
    bool began = false;     // its part of the dialogue began
    bool verified = false;  // its verification began (its format was done)
    bool ended = false;     // its part ended (the next unit's began, or the program ended)
    int listed = 0;         // bad tracks the utility held on its lists at the end
    int recovered = 0;      // of them the utility counted as served by an alternate
    bool plan_done = false; // its plan's notes are those of this unit
    vm7400::UnitNotes notes{};
};

// Follows the utility's records through a run (over the follower's hooks of the session).
class RunRecord {
  public:
    explicit RunRecord(const std::vector<Answer>& answers) : answers_(answers) {}
    // After the follower's attach: wraps the session's hook before each read of the script.
    void attach();
    // After the run: the last unit's part ended with the program.
    void finish();
    const UnitRun& unit(int n) const { return units_[static_cast<size_t>(n)]; }

  private:
    void before_read();
    void take(int unit);
    const std::vector<Answer>& answers_;
    std::vector<size_t> starts_;
    std::array<UnitRun, 8> units_{};
    size_t screen_mark_ = 0; // the screen's length when the current unit's part began
    int current_ = -1;
};

struct ReportRun {
    const CommandLine& line;
    const BatchOptions& options;
    const std::array<sim::Geometry, 8>& geometries;
    const RunRecord& record;
    const std::array<sim::DriveImage*, 8>& drives; // the drives the run made (or copies)
    bool dry_run;
    int status;
};

// The report, plain or as one JSON document (options.json).
std::string batch_report(const ReportRun& run);

// Writes it to standard output; a report that did not get out is the run's failure, said
// at its end (status 74).
void print_report(const std::string& report);

} // namespace platform
