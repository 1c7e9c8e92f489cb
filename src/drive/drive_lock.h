// The lock a program holds on a drive while it uses it: shared to read, exclusive to write.
// A drive held only a moment (a mount's server after the unmount) is waited for as every
// lock on a drive's files is (files/lock_wait.h); a holder that keeps it longer is refused.
#pragma once

namespace sim {

// Takes the lock on the open image `fd`, waiting for a holder that lets it go within the
// patience of files::lock_patiently. False with errno set when the lock is not had:
// EWOULDBLOCK for a drive still held at the end, or the error flock(2) gave.
bool lock_drive(int fd, bool exclusive);

} // namespace sim
