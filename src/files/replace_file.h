// How a program replaces a file and writes its named outputs.
//
// A regular file is replaced whole: the new bytes go to a file of a unique name beside it,
// which gets the old file's mode, its owner and group where the program may set them, and
// its extended attributes (as cp keeps them), and is then renamed over it; the old file or the
// whole new one is at the name, never a part. What the replacement needs is proven before a run
// changes anything: the directory takes a file of the largest size the run can write there, and its
// sticky bit does not keep the program from renaming over the old file.
//
// A named output (OUT of vm7400img): "-" is standard output; a character device, a FIFO or
// a socket, or a link to one, is written through as a stream and never replaced (a FIFO
// that no program opens for reading within two seconds is refused); a link
// to a regular file is followed, and the file it names is replaced. Refused before anything
// is written: a dangling link, a directory, a block device, a guarded file (a drive's or an
// input), and a file another program holds locked (a drive in use).
#pragma once

#include <cstddef>
#include <string>

#include "files/output_policy.h"

namespace files {

// "PATH is a symbolic link to TARGET, which does not exist" when `path` is a link that
// leads nowhere; empty otherwise.
std::string dangling_link(const std::string& path);

// Replaces the regular file at `path` (a link is followed to the file it names) with `size`
// bytes of `data`, or makes it with the mode new files get when it does not exist. durable: the new
// file is flushed to the host's disk before the rename, and the directory after it. The new
// file keeps the old one's extended attributes too. keep_links: a file of more than one name
// (hard links) is written where it is instead, as cp writes it, its room taken first, so
// every name keeps it; only for a file a failed write can be made again from its source (an
// export), never for one whose last state must survive (a drive's description). False with
// errno (the first call that failed); the file is as it was then, but for a write in place
// that failed after its room was taken.
bool replace_file(const std::string& path, const void* data, size_t size, bool durable,
                  bool keep_links = false);

// Proves that `target` can be appended to and replaced by a file of up to `size` bytes,
// changing nothing: the file's attributes are read (one made immutable or append-only is
// refused, as is such a directory) and it is opened for appends (one the program may not
// write is replaced whole instead), a file of that size
// is written in full in its directory without a name where the file system can (beside it
// and removed again elsewhere), and the directory's sticky bit is checked against the
// owners. A target that does not exist yet is proven as it would be made. False with a
// one-line reason naming `target`.
bool prove_replaceable(const std::string& target, size_t size, std::string* error);

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Finds what `path` names and checks it against `guarded`; writes nothing. A regular
    // file that exists is locked from here until it is replaced. False with a one-line
    // error and the kind of refusal.
    bool open(const std::string& path, const GuardedFiles& guarded, std::string* error,
              Refusal* why);
    // The whole output: a regular file replaced, a stream written through. False with a
    // one-line error.
    bool write(const void* data, size_t size, std::string* error);
    const std::string& path() const { return path_; }

  private:
    std::string path_;   // as named
    std::string target_; // the regular file replaced, links followed
    int stream_ = -1;    // a stream written through
    int locks_[2] = {-1, -1};
};

} // namespace files
