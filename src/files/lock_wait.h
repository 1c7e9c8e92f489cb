// The wait for a lock another program holds only a moment. A holder may keep a file a
// moment after the user is done with it: a FUSE mount's server lets its drive go when it
// sees the unmount, and the kernel tells it so only after `fusermount3 -u` has returned (it
// sends no word for this kind of mount that the unmount waits for), so a command run at
// once finds the drive still held. A lock is therefore tried again for a short while
// (kLockPatienceMs) before the file is taken for one in use; a holder that keeps it longer
// is refused as before. Every lock a program takes on a drive's files waits so: the drive it
// opens and an output that is one.
#pragma once

namespace files {

constexpr int kLockPatienceMs = 2000;

// flock(2) with `operation` (LOCK_SH or LOCK_EX) on the open file `fd`, tried again every
// few milliseconds for up to kLockPatienceMs while another holds the file. False with errno
// set when the lock is not had: EWOULDBLOCK for a file still held at the end, or the error
// flock(2) gave.
bool lock_patiently(int fd, int operation);

} // namespace files
