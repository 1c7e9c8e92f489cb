#include "files/replace_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include "files/file_names.h"
#include "files/file_rules.h"
#include "files/size_limit.h"

namespace files {

namespace {

// The file a link leads to, for a link that leads to one; `path` itself otherwise.
std::string file_behind(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return path;
    return resolved;
}

// A directory with the sticky bit lets only the owner of a file, the directory's owner and
// a privileged program rename over it (the description of a drive made by someone else in
// /tmp, say): that rename would fail at the end of a run, so it is refused at its start.
bool sticky_allows(const std::string& target, std::string* error) {
    std::string directory = directory_of(target);
    struct stat dir {
    }, file{};
    if (::stat(directory.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 ||
        ::stat(target.c_str(), &file) != 0)
        return true;
    uid_t me = ::geteuid();
    if (me == 0 || file.st_uid == me || dir.st_uid == me)
        return true;
    *error = quoted(target) + " cannot be replaced: it belongs to another user, in " +
             quoted(directory) + ", whose sticky bit lets only its owner replace it";
    return false;
}

bool write_stream(int fd, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void flush_directory(const std::string& path) {
    int directory = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

} // namespace

std::string dangling_link(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return "";
    if (::stat(path.c_str(), &info) == 0 || errno != ENOENT)
        return "";
    std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
    std::string to = n > 0 ? std::string(target.data(), static_cast<size_t>(n)) : "?";
    return quoted(path) + " is a symbolic link to " + quoted(to) + ", which does not exist";
}

namespace {

// The extended attributes of `from` (an ACL, a label, a user's own) given to the file open
// at `fd`, as the old file's own stay on it when cp writes into it. One the program may
// not set (another's namespace) is left as the new file has it.
void keep_attributes([[maybe_unused]] const std::string& from, [[maybe_unused]] int fd) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    ssize_t length = ::listxattr(from.c_str(), nullptr, 0);
    if (length <= 0)
        return;
    std::vector<char> names(static_cast<size_t>(length));
    length = ::listxattr(from.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < length;) {
        const char* name = names.data() + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
        if (size < 0)
            continue;
        std::vector<char> value(static_cast<size_t>(size));
        size = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (size >= 0)
            ::fsetxattr(fd, name, value.data(), static_cast<size_t>(size), 0);
    }
#endif
}

// A file of more than one name written where it is, as cp writes it: the file size limit
// looked at and its blocks taken first, so that a limit or a file system without the room
// fails before a byte of it changes.
bool write_in_place(const std::string& target, const void* data, size_t size, bool durable) {
    std::string why;
    if (!within_size_limit(size, &why)) {
        errno = EFBIG;
        return false;
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        ok = false;
#endif
    ok = ok && write_all(fd, data, size, 0) && ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
         (!durable || ::fsync(fd) == 0);
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && saved == 0)
        saved = errno;
    errno = saved;
    return saved == 0;
}

} // namespace

bool replace_file(const std::string& path, const void* data, size_t size, bool durable,
                  bool keep_links) {
    std::string target = file_behind(path);
    struct stat old {};
    bool existed = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (existed && keep_links && old.st_nlink > 1)
        return write_in_place(target, data, size, durable);
    std::string temporary;
    int fd = create_unique(target, &temporary);
    if (fd < 0)
        return false;
    errno = 0;
    bool ok = write_all(fd, data, size, 0);
    if (ok && existed) {
        // What cp keeps: the owner and group where this program may give them (the owner
        // first, since a change of owner clears set-id bits), then the mode; the set-id
        // bits only with the owner they belong to; then the extended attributes.
        bool owner_kept = ::fchown(fd, old.st_uid, old.st_gid) == 0;
        if (!owner_kept && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // Not a group of this program's: the new file keeps its own.
        }
        ok = ::fchmod(fd, old.st_mode & (owner_kept ? 07777 : 01777)) == 0;
        if (ok)
            keep_attributes(target, fd);
    }
    ok = ok && (!durable || ::fsync(fd) == 0);
    // The cause is the first call that failed: what the calls after it say is kept out.
    int saved = ok ? 0 : errno;
    ok = ::close(fd) == 0 && ok;
    if (saved == 0 && !ok)
        saved = errno;
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = saved != 0 ? saved : EIO;
        return false;
    }
    if (durable)
        flush_directory(target);
    return true;
}

namespace {

// `size` bytes of blocks for the file open at `fd`, taken now: reserved in one call where the
// file system can (it allocates them there and then); elsewhere written and flushed, since a
// write may get its blocks only when it reaches the disk.
bool take_blocks(int fd, size_t size) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    if (size == 0 || ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
#endif
    std::vector<uint8_t> zeros(size, 0);
    return write_stream(fd, zeros.data(), zeros.size()) && ::fsync(fd) == 0;
}

} // namespace

namespace {

// The attributes that keep a file from being replaced or a directory from taking a new
// name (chattr +i, +a): 0 where the file system has none.
#ifndef FS_IMMUTABLE_FL
constexpr long FS_IMMUTABLE_FL = 0x10, FS_APPEND_FL = 0x20;
#endif
long attribute_flags([[maybe_unused]] int fd) {
    int flags = 0;
#ifdef FS_IOC_GETFLAGS
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = 0;
#endif
    return flags;
}

// A file of no name in `directory`, as a temporary would be made there, or -1 with errno.
// Made where the file system can without a name, so that the directory stays as it was.
int nameless_file(const std::string& directory, const std::string& beside, std::string* named) {
    int fd = open_nameless(directory);
    return fd >= 0 || errno != EOPNOTSUPP ? fd : create_unique(beside, named);
}

} // namespace

bool prove_replaceable(const std::string& target, size_t size, std::string* error) {
    std::string file = file_behind(target);
    auto refuse = [&](const std::string& why) {
        *error = quoted(target) + " cannot be replaced: " + why;
        return false;
    };
    if (!sticky_allows(file, error))
        return false;
    // The file itself, as the run will use it, changing nothing: not marked to be kept as
    // it is (chattr +i, +a: neither an append nor a replacement would then be taken), and
    // opened for appends. One the program may not write (EACCES) is replaced whole instead,
    // which the directory's proof below covers.
    int own = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
        long flags = attribute_flags(own);
        ::close(own);
        if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))
            return refuse(std::string("it is marked ") +
                          (flags & FS_IMMUTABLE_FL ? "immutable" : "append-only"));
        own = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (own < 0 && errno != EACCES)
            return refuse(std::strerror(errno));
        if (own >= 0)
            ::close(own);
    } else if (errno != ENOENT && errno != EACCES) {
        return refuse(std::strerror(errno));
    }
    // Its directory must take the new file's name over the old one.
    std::string directory = directory_of(file);
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        long flags = attribute_flags(dir);
        ::close(dir);
        if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))
            return refuse(quoted(directory) + " is marked " +
                          (flags & FS_IMMUTABLE_FL ? "immutable" : "append-only"));
    }
    // The blocks themselves: a file system that is full, or a quota that is used up, says
    // so here and not when the run has changed the drive.
    std::string probe;
    int fd = nameless_file(directory, file, &probe);
    if (fd < 0)
        return refuse(std::strerror(errno));
    errno = 0;
    bool ok = take_blocks(fd, size);
    int saved = errno != 0 ? errno : ENOSPC;
    ::close(fd);
    if (!probe.empty())
        ::unlink(probe.c_str());
    return ok || refuse(std::strerror(saved));
}

OutputFile::~OutputFile() {
    for (int fd : {stream_, locks_[0], locks_[1]})
        if (fd >= 0)
            ::close(fd);
}

bool OutputFile::open(const std::string& path, const GuardedFiles& guarded, std::string* error,
                      Refusal* why) {
    path_ = path;
    auto refuse = [&](Refusal kind, const std::string& message) {
        *why = kind;
        *error = message;
        return false;
    };
    *why = Refusal::None;
    if (path == "-") {
        stream_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        return stream_ >= 0 ||
               refuse(Refusal::Io, "standard output: " + std::string(std::strerror(errno)));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return refuse(Refusal::Io, quoted(path) + ": " + std::strerror(errno));
        std::string dangling = dangling_link(path);
        if (!dangling.empty())
            return refuse(Refusal::Usage, dangling);
        if (const GuardedFile* file = guarded.match(identify(path)))
            return refuse(Refusal::Usage, quoted(path) + ": is " + file->what);
        target_ = path;
        return true;
    }
    FileIdentity id;
    id.exists = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    if (const GuardedFile* file = guarded.match(id))
        return refuse(Refusal::Usage, quoted(path) + ": is " + file->what);
    // The file standard output or standard error already writes to (/dev/stdout to a
    // file, say) is written through that descriptor, as the caller's shell opened it.
    for (int fd : {1, 2}) {
        if (same_file(id, identify(fd))) {
            stream_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            return stream_ >= 0 || refuse(Refusal::Io, quoted(path) + ": " + std::strerror(errno));
        }
    }
    if (S_ISDIR(info.st_mode))
        return refuse(Refusal::Usage, quoted(path) + ": is a directory");
    if (S_ISBLK(info.st_mode))
        return refuse(Refusal::Usage, quoted(path) + ": is a block device, not a file or a stream");
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
        // Never waited for without end: a FIFO whose reader is starting beside this
        // program gets two seconds to open it, one that no program reads is refused then.
        for (int attempt = 0; attempt < 100; ++attempt) {
            stream_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (stream_ >= 0 || errno != ENXIO)
                break;
            ::usleep(20000);
        }
        if (stream_ < 0)
            return refuse(Refusal::Io,
                          quoted(path) + (errno == ENXIO
                                              ? ": no program reads it"
                                              : ": " + std::string(std::strerror(errno))));
        ::fcntl(stream_, F_SETFL, ::fcntl(stream_, F_GETFL) & ~O_NONBLOCK);
        return true;
    }
    if (S_ISSOCK(info.st_mode)) {
        std::string place = file_behind(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (place.size() >= sizeof(address.sun_path))
            return refuse(Refusal::Usage, quoted(path) + ": the socket's name is too long");
        std::memcpy(address.sun_path, place.c_str(), place.size() + 1);
        stream_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stream_ < 0 ||
            ::connect(stream_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return refuse(Refusal::Io, quoted(path) + ": " + std::strerror(errno));
        return true;
    }
    target_ = file_behind(path);
    if (!sticky_allows(target_, error))
        return refuse(Refusal::Io, *error);
    // A drive in use (its image, or the description beside it) is refused as every other
    // access to it is; the lock taken here keeps a run from taking it until it is replaced.
    if (!lock_as_drive_file(target_, quoted(path), locks_, error))
        return refuse(Refusal::Io, *error);
    return true;
}

bool OutputFile::write(const void* data, size_t size, std::string* error) {
    bool ok = stream_ >= 0 ? write_stream(stream_, data, size)
                           : replace_file(target_, data, size, true, true);
    if (!ok)
        *error = quoted(path_) + ": cannot be written: " + std::strerror(errno);
    return ok;
}

} // namespace files
