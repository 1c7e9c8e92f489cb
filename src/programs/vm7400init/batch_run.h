// A batch preparation: the host types the operator's answers (batch_options.h) and follows
// the dialogue as it asks for them.
//
// Before anything is made, the whole run is played on a copy of the machine in memory, with
// drives of the same geometry and the same defects: an answer the dialogue refuses there,
// or a question the answers do not meet, ends the run with status 64 and nothing written.
// The real run then types the same answers on the real drives. Afterwards the host reports
// what was made, plainly or as JSON, from what the dialogue showed and the drives hold.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "files/file_identity.h"
#include "programs/vm7400init/batch_options.h"
#include "programs/vm7400init/batch_report.h"
#include "programs/vm7400init/trace_file.h"
#include "seam/command_line.h"
#include "unit/prepared_look.h"

namespace platform {

// Follows one run of the dialogue through the answers it reads.
class DialogueFollower {
  public:
    explicit DialogueFollower(const std::vector<Answer>& answers);

    // The session's script of all answers, with the follower's hooks on it.
    void attach();
    // After the run, given the status it ended with: whether every answer was read.
    void finish(uint16_t status);

    // Why the dialogue and the answers parted (empty: they did not), and the status that
    // ends the run for it.
    const std::string& parted() const { return parted_; }
    int parted_status() const { return parted_status_; }

  private:
    void before_read();
    // Whether answer k meets the question the dialogue asks (k: all answers are read).
    bool at_answer(size_t k);
    std::string refusal(size_t k) const;
    std::string segment(size_t k) const; // screen text between answers k-1 and k

    const std::vector<Answer>& answers_;
    std::vector<size_t> starts_; // each answer's first byte in the script; then its end
    std::vector<size_t> marks_;  // the screen's length when each answer began to be read
    size_t next_ = 0;
    std::string parted_;
    int parted_status_ = 0;
};

class BatchRun {
  public:
    BatchRun(const CommandLine& line, const BatchOptions& options,
             const std::array<sim::Geometry, 8>& geometries);
    ~BatchRun();

    // Before anything is made: a drive that holds a prepared unit needs --force, and the
    // answers are played on the copy in memory. -1: go on; otherwise the status to end
    // with, and *error the line to report (empty: nothing more to say; a dry run has
    // printed what it would make). A dry run calls dry_start, the checks of the real run's
    // start that make nothing, after the copy's run and before its report: a status it
    // returns but 0 ends the run with its line.
    int check(std::string* error, const std::function<int(std::string*)>& dry_start = nullptr);

    // The look for a prepared unit taken again on the drive of `unit` once this run holds
    // it, as check() takes it: -1 to go on, or the status to end with and *error the line.
    int look_again(int unit, sim::DriveImage& drive, std::string* error) const;

    // The --screen file, opened (never emptied; in a dry run never made) before the drives
    // are made, and none of the drives' files or the trace (may be null). 0, or the status
    // to end with (64: another file of the run; 74: it cannot be opened or made) and a
    // one-line error.
    int open_screen(const files::FileIdentity* trace, std::string* error);
    // A start that fails: a screen file this run created is removed again.
    void abandon();
    // The start succeeded: the real run, on the machine of the session just begun.
    bool begin(std::string* error);
    // After the real run: the screen kept, its stderr lines passed on. Returns the status
    // to end with.
    int finish(uint16_t status);
    // The last thing a run does, once the drives' descriptions are settled: the report of
    // the drives as they are, with the status the run ends with.
    void report(int status, const std::array<sim::DriveImage*, 8>& drives);

  private:
    // The refusal a look's answer gives: -1 to go on, or the status and *error.
    int refusal(int unit, const img::PreparedLook& look, std::string* error) const;

    const CommandLine& line_;
    const BatchOptions& options_;
    std::array<sim::Geometry, 8> geometries_;
    std::vector<Answer> answers_;
    std::unique_ptr<DialogueFollower> follower_;
    std::unique_ptr<RunRecord> record_;
    std::unique_ptr<TraceFile> screen_;
};

} // namespace platform
