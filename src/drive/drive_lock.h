// The lock a program holds on a drive while it uses it: shared to read, exclusive to write.
//
// A holder may keep a drive a moment after the user is done with it. A FUSE mount's server
// lets the drive go when it sees the unmount, and the kernel tells it so only after
// `fusermount3 -u` has returned (it sends no word for this kind of mount that the unmount
// waits for), so a command run at once finds the drive still held. The lock is therefore
// tried again for a short while (kDriveLockPatienceMs) before the drive is taken for one in
// use; a holder that keeps it longer is refused as before.
#pragma once

namespace sim {

constexpr int kDriveLockPatienceMs = 2000;

// Takes the lock on the open image `fd`, trying again every few milliseconds for up to
// kDriveLockPatienceMs while another holds it. False with errno set when the lock is not
// had: EWOULDBLOCK for a drive still held at the end, or the error flock(2) gave.
bool lock_drive(int fd, bool exclusive);

} // namespace sim
