#include "files/file_identity.h"

#include <filesystem>
#include <sys/stat.h>

namespace files {

FileIdentity identify(const std::string& path) {
    FileIdentity id;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        id.exists = true;
        id.device = info.st_dev;
        id.inode = info.st_ino;
        return id;
    }
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ignored);
    id.place = (resolved.empty() ? absolute : resolved).lexically_normal().string();
    return id;
}

FileIdentity identify(int fd) {
    FileIdentity id;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        id.exists = true;
        id.device = info.st_dev;
        id.inode = info.st_ino;
    }
    return id;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    if (a.exists != b.exists)
        return false;
    if (a.exists)
        return a.device == b.device && a.inode == b.inode;
    return a.place == b.place;
}

} // namespace files
