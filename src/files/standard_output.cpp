#include "files/standard_output.h"

#include <cerrno>
#include <cstdio>

namespace files {

namespace {

int noted = 0;

} // namespace

void note_output_error(int error) {
    if (noted == 0)
        noted = error;
}

int close_standard_output() {
    // An error stdio met on an earlier write leaves the flag set even when the buffer is
    // empty by now and the close succeeds.
    bool failed_before = std::ferror(stdout) != 0;
    errno = 0;
    bool closed = std::fclose(stdout) == 0;
    int cause = errno != 0 ? errno : EIO;
    if (noted != 0)
        return noted;
    if (!closed)
        return cause;
    return failed_before ? EIO : 0;
}

} // namespace files
