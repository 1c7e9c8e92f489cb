// What a run may never write through one of its outputs: the files of its drives (images and
// descriptions) and the files it reads. Every output is compared with them by identity
// (device and inode, links followed) before anything is written to it: standard output and
// standard error at the start of the run, a named output (OUT, the trace) when it is opened;
// the temporaries a run makes are created exclusively, so they are never one of them.
#pragma once

#include <string>
#include <vector>

#include "files/file_identity.h"

namespace files {

// Why an output was refused: it is one of the run's own files (a usage error), or the host
// keeps it from being written (another program holds it, it cannot be opened).
enum class Refusal { None, Usage, Io };

struct GuardedFile {
    std::string path;
    std::string what; // "the image of unit 0", "the drive's description", ...
    FileIdentity id;
};

class GuardedFiles {
  public:
    // Guards the file at `path` (it need not exist yet); `what` says what it is to the run.
    void add(const std::string& path, const std::string& what);
    // The guarded file that `id` is, or null.
    const GuardedFile* match(const FileIdentity& id) const;
    const std::vector<GuardedFile>& all() const { return files_; }

  private:
    std::vector<GuardedFile> files_;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, before the program
// opens any file, so that no file can take one of their numbers (and get the screen or an
// error message written into it). False when that cannot be done.
bool open_standard_descriptors();

// Standard output and standard error against every guarded file and every drive another
// program holds, before the run writes a byte to either. Refusal::Usage when one of them is
// a guarded file, Refusal::Io when it is a file another program holds (a drive in use, or
// the description beside one): *error is the line to print, or empty when standard error is
// itself the file and nothing may be printed at all.
Refusal standard_streams_clear(const GuardedFiles& guarded, std::string* error);

// The lock a run holds on its drive, taken on `target` (a regular file, links resolved) and,
// for a description (NAME.drive), on the image beside it; `shown` names it in *error. The
// descriptors are left in locks[0] and locks[1] (-1 where none was opened), for the caller
// to hold as long as it writes. False when another program holds either.
bool lock_as_drive_file(const std::string& target, const std::string& shown, int locks[2],
                        std::string* error);

// An exclusive lock on an output this program opened itself (`fd` its own open of the
// file), held while the output is written: false when another program holds a lock on the
// file past the wait for a holder of a moment (files/lock_wait.h), as a run holds the
// drive it uses; true for a file that takes no locks.
bool lock_output(int fd);

} // namespace files
