// The trace file of --trace: opened before anything else is made, so that a start that
// fails on it has made nothing, and emptied only once the start has succeeded. Each line
// goes out in one write; a line that cannot be written whole is taken back, so the file
// never ends in a torn line, and the first error is kept for the end of the run.
#pragma once

#include <string>

#include "files/file_identity.h"

namespace platform {

class TraceFile {
  public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Opens or creates the file without emptying it; until begin() a file it created is
    // removed by a signal that ends the program. may_create false (a dry run): a missing
    // file is only proven creatable, and nothing is made. False with a one-line reason.
    bool open(const std::string& path, std::string* error, bool may_create = true);
    const files::FileIdentity& identity() const { return identity_; }
    const std::string& path() const { return path_; }

    // The start failed: a file this run created is removed again, an existing one was
    // never changed.
    void abandon();
    // The start succeeded: an existing regular file is emptied.
    bool begin(std::string* error);

    void write_line(const std::string& line);
    // The first write error, 0 if none.
    int error() const { return error_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool regular_ = false;
    long long length_ = 0; // bytes of whole lines written
    int error_ = 0;
    files::FileIdentity identity_;
};

} // namespace platform
