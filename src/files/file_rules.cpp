#include "files/file_rules.h"

#include "files/temporaries.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace files {

// The directory that holds `path`, for temporaries beside it and for the creators' lock.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a file of a unique name beginning with `prefix`, exclusively (never an existing
// file, never through a symbolic link), with the mode new files get here.
int create_unique(const std::string& prefix, std::string* name) {
    std::string pattern = prefix + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // Made and noted with the ending signals held, so that a program ended by one never
    // leaves a temporary it had not noted yet.
    hold_ending_signals(true);
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    int saved = errno;
    if (fd >= 0)
        note_temporary(buffer.data(), fd);
    hold_ending_signals(false);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    *name = buffer.data();
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0644 & ~mask);
    return fd;
}

int open_nameless([[maybe_unused]] const std::string& directory) {
#if defined(O_TMPFILE) && !defined(__EMSCRIPTEN__)
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS))
        return fd;
#endif
    errno = EOPNOTSUPP;
    return -1;
}

int can_create(const std::string& path) {
    std::string directory = directory_of(path);
    int fd = open_nameless(directory);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno != EOPNOTSUPP)
        return errno;
    return ::access(directory.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

namespace {

// The whole of `length` bytes through pread or pwrite, resumed after a short transfer or an
// interrupted call; false on an error, or on the file's end (as EIO).
template <typename Transfer, typename Byte>
bool transfer_all(Transfer transfer, int fd, Byte* bytes, size_t length, off_t offset) {
    while (length > 0) {
        ssize_t n = transfer(fd, bytes, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO; // the file ends before the bytes asked for: no cause of its own
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

} // namespace

bool write_all(int fd, const void* data, size_t length, off_t offset) {
    return transfer_all(::pwrite, fd, static_cast<const uint8_t*>(data), length, offset);
}

bool read_all(int fd, void* data, size_t length, off_t offset) {
    return transfer_all(::pread, fd, static_cast<uint8_t*>(data), length, offset);
}

// Creators of drives in one directory take turns: an exclusive lock on the directory
// itself, tried for a while and then given up rather than waited for without end.
int lock_directory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        ::usleep(10000);
    }
    int saved = errno;
    ::close(fd);
    errno = saved == EWOULDBLOCK ? EBUSY : saved;
    return -1;
}

// Gives the file `from` the name `to`, unless something has that name already.
bool publish(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // A file system without the no-replace rename: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno != EMLINK && errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // Nor hard links (a browser's in-memory file system, with one program on it): the
    // name is checked, then taken, under the directory's lock that creators share.
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace files
