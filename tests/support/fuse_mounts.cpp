/*
 * Reads the kernel's mount table to find FUSE mounts, detaches each with the fusermount3 helper,
 * and polls a file lock to learn when a drive is no longer held. Unmounting follows the order the
 * search returns, so a nested mount goes before the one that holds it. Detaching is lazy, so the
 * lock wait is a separate step for callers that need the drive itself.
 */
#include "support/fuse_mounts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testing_support {

namespace {

// A field of mountinfo with the kernel's octal escapes (\040 for a space, \011, \012,
// \134) turned back into their bytes.
std::string unescaped(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands. In "/a\040b" the
        // escape at index 2 gives byte 32, a space, and the loop goes on at index 6.
        bool octal = field[i] == '\\' && i + 3 < field.size() &&
                     std::all_of(field.begin() + static_cast<long>(i) + 1,
                                 field.begin() + static_cast<long>(i) + 4,
                                 [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

} // namespace

std::vector<std::string> fuse_mounts_under(const std::string& dir) {
    std::error_code error;
    // The table holds resolved absolute paths, so the prefix test below needs one too; a folder
    // that does not exist gives an empty list.
    std::string root = std::filesystem::canonical(dir, error).string();
    if (error)
        return {};
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
        std::istringstream fields(line);
        std::string id, parent, device, mount_root, point, word;
        fields >> id >> parent >> device >> mount_root >> point;
        // The optional fields vary in number, so the type is found by the lone hyphen before it.
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        if (type != "fuse" && type.rfind("fuse.", 0) != 0)
            continue;
        point = unescaped(point);
        // The added slash keeps siblings out: under /tmp/a, /tmp/a/m matches and /tmp/ab does not.
        if (point == root || point.rfind(root + "/", 0) == 0)
            found.push_back(point);
    }
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return found;
}

void unmount_fuse_under(const std::string& dir) {
    for (const std::string& point : fuse_mounts_under(dir)) {
        const char* argv[] = {"fusermount3", "-u", "-z", "-q", point.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv),
                           environ) != 0)
            continue;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool wait_until_free(const std::string& drive) {
    int fd = ::open(drive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool free = false;
    // At most 3000 tries 10 ms apart, about 30 seconds; closing the descriptor drops the lock
    // again.
    for (int attempt = 0; attempt < 3000 && !free; ++attempt) {
        free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!free)
            ::usleep(10000);
    }
    ::close(fd);
    return free;
}

} // namespace testing_support
