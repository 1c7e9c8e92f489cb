#include "files/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "files/file_names.h"

namespace files {

namespace {

// The process named in the first lock on this device and inode that is not this
// process's, or 0. A line of the table: "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"
// (device numbers in hex); a waiter's line ("1: -> FLOCK ...") holds nothing.
long lock_holder(const struct stat& file) {
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        char kind[16] = {};
        long pid = 0;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        if (line.find("->") != std::string::npos ||
            std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_number,
                        &minor_number, &inode) != 5)
            continue;
        if (pid > 0 && pid != ::getpid() && major_number == major(file.st_dev) &&
            minor_number == minor(file.st_dev) && inode == file.st_ino)
            return pid;
    }
    return 0;
}

} // namespace

std::string in_use_by_another(int fd) {
    std::string text = ": in use by another program";
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return text;
    long pid = lock_holder(file);
    if (pid == 0)
        return text;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    if (!std::getline(comm, name) || name.empty())
        return text;
    return text + " (" + quoted(name) + ", process " + std::to_string(pid) + ")";
}

} // namespace files
