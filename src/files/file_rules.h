// The rules every program of the project follows for the files it makes and writes: a new
// file is made under a unique name, exclusively, and given its real name only when it is
// whole, never over something that appeared there meanwhile; creators in one directory
// take turns; transfers are whole or they fail.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace files {

// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::string& path);

// Creates a file named `prefix`.XXXXXX, exclusively (never an existing file, never through
// a symbolic link), with the mode new files get here; -1 with errno on failure.
int create_unique(const std::string& prefix, std::string* name);

// A file of no name in `directory`, open for writing, where the file system makes one (it
// leaves the directory as it was): its descriptor, or -1 with errno (EOPNOTSUPP: the file
// system makes none).
int open_nameless(const std::string& directory);

// Whether a file could be made at `path`, making none: 0, or the errno its creation would
// meet (a missing directory, one the program may not write).
int can_create(const std::string& path);

// Whole transfers at an offset, retried after EINTR; false on an error or a short file.
bool write_all(int fd, const void* data, size_t length, off_t offset);
bool read_all(int fd, void* data, size_t length, off_t offset);

// An exclusive lock on `directory` itself, tried for a while and then given up (EBUSY)
// rather than waited for without end: the descriptor that holds it, or -1 with errno.
int lock_directory(const std::string& directory);

// Gives the file `from` the name `to`, unless something has that name already (EEXIST).
bool publish(const std::string& from, const std::string& to);

} // namespace files
