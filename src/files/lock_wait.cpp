/*
 * Polls flock without blocking, pausing 10 ms between tries, until it succeeds, fails for another
 * reason or time runs out; the steady clock keeps clock changes from moving the deadline.
 */
#include "files/lock_wait.h"

#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <unistd.h>

namespace files {

bool lock_patiently(int fd, int operation) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockPatienceMs);
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)
            return false;
        ::usleep(10000);
    }
}

} // namespace files
