#include "drive/drive_lock.h"
#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <unistd.h>

namespace sim {

bool lock_drive(int fd, bool exclusive) {
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDriveLockPatienceMs);
    for (;;) {
        if (::flock(fd, operation) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)
            return false;
        ::usleep(10000);
    }
}

} // namespace sim
