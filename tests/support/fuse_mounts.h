// FUSE file systems a test mounted in its folder, taken down whatever the test did.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The mount points of the FUSE file systems at or below `dir` (the kernel's table of this
// process's mounts, /proc/self/mountinfo), the deepest first.
std::vector<std::string> fuse_mounts_under(const std::string& dir);

// Unmounts every one of them (fusermount3 -u -z: detached at once, the server ends when
// the kernel lets the connection go), so that the folder can be removed.
void unmount_fuse_under(const std::string& dir);

// Waits until a server that holds `drive` (vm7400img mount, nbdkit) has let it go: an
// exclusive lock on it is granted. False when the drive is still held after many tries;
// true when there is no such file.
bool wait_until_free(const std::string& drive);

} // namespace testing_support
