// Who holds a file's lock, for the message that refuses it: the host's table of locks
// (/proc/locks) gives the process that took a lock on the file's device and inode, and
// that process's own name, as fuser names one.
#pragma once

#include <string>

namespace files {

// ": in use by another program", followed by " (NAME, process PID)" when a process other
// than this one holds a lock on the file open at `fd` and can be named.
std::string in_use_by_another(int fd);

} // namespace files
