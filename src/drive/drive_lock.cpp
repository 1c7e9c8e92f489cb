/*
 * Maps reading or writing to flock's shared or exclusive mode, waiting only briefly.
 */
#include "drive/drive_lock.h"

#include <sys/file.h>

#include "files/lock_wait.h"

namespace sim {

bool lock_drive(int fd, bool exclusive) {
    return files::lock_patiently(fd, exclusive ? LOCK_EX : LOCK_SH);
}

} // namespace sim
