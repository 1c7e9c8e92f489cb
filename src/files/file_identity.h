// Which file a path names: two paths are the same file when they reach the same device and
// inode, or, for a file not made yet, when they are the same place once `.`, `..` and
// symbolic links in the directories are resolved.
#pragma once

#include <string>
#include <sys/types.h>

namespace files {

struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string place; // the resolved path, for a file that does not exist
};

FileIdentity identify(const std::string& path);
// The file an open descriptor refers to.
FileIdentity identify(int fd);
bool same_file(const FileIdentity& a, const FileIdentity& b);

} // namespace files
