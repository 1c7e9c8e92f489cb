// The largest file this process may write (RLIMIT_FSIZE, `ulimit -f`): a write past it fails
// and raises SIGXFSZ. A program that writes into a drive checks before its first write that
// the whole drive lies within it, so a limit never stops a run in the middle of a drive.
#pragma once

#include <cstdint>
#include <string>

namespace files {

// Whether every byte of a file of `bytes` bytes may be written; if not, false with the
// reason ("a file of N bytes passes the file size limit of L bytes (ulimit -f)").
bool within_size_limit(uint64_t bytes, std::string* why);

} // namespace files
