#include "files/output_policy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "files/file_names.h"
#include "files/lock_holder.h"
#include "files/lock_wait.h"
#include <unistd.h>

namespace files {

void GuardedFiles::add(const std::string& path, const std::string& what) {
    files_.push_back({path, what, identify(path)});
}

const GuardedFile* GuardedFiles::match(const FileIdentity& id) const {
    for (const GuardedFile& file : files_)
        if (same_file(id, file.id))
            return &file;
    return nullptr;
}

bool open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is this one.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0)
                ::close(opened);
            return false;
        }
    }
    return true;
}

namespace {

// Another program's lock on the regular file behind descriptor `fd` (1 or 2), taken through a
// new open of it so that the lock is this program's own, not the shell's open file.
Refusal held_elsewhere(int fd, std::string* error) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return Refusal::None;
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        // Without its name (no /proc, as in a bare chroot) the file cannot be opened anew
        // to ask for its lock: the look cannot tell, and a look that cannot tell refuses.
        *error = std::string(fd == 1 ? "standard output" : "standard error") +
                 " is a file whose name cannot be found (" + link + ": " +
                 std::strerror(length < 0 ? errno : ENOENT) +
                 "), so whether another program holds it cannot be told; nothing was written";
        return Refusal::Io;
    }
    target[length] = 0;
    std::string path(target);
    // A name the file no longer has (" (deleted)") cannot be a drive another program opens.
    if (path.empty() || path[0] != '/' || !same_file(identify(path), identify(fd)))
        return Refusal::None;
    // Only a look: the locks go with the descriptors, so that this program's own later
    // opens of the file (a trace, an OUT) do not find it held.
    int locks[2] = {-1, -1};
    std::string why;
    bool free = lock_as_drive_file(path, quoted(path), locks, &why);
    for (int held : locks)
        if (held >= 0)
            ::close(held);
    if (free)
        return Refusal::None;
    *error = (fd == 1 ? "standard output is " : "standard error is ") + why;
    return Refusal::Io;
}

} // namespace

Refusal standard_streams_clear(const GuardedFiles& guarded, std::string* error) {
    // Standard error first: when it is a guarded file, not even the refusal may be printed.
    FileIdentity err = identify(2);
    if (err.exists && guarded.match(err) != nullptr) {
        error->clear();
        return Refusal::Usage;
    }
    FileIdentity out = identify(1);
    const GuardedFile* on_out = out.exists ? guarded.match(out) : nullptr;
    if (on_out != nullptr) {
        *error = "standard output is " + quoted(on_out->path) + ", " + on_out->what +
                 "; nothing was written";
        return Refusal::Usage;
    }
    if (held_elsewhere(2, error) != Refusal::None) {
        error->clear();
        return Refusal::Io;
    }
    return held_elsewhere(1, error);
}

namespace {

// A descriptor of the file only to ask for its lock: read-only, or write-only for a file one
// may write but not read (the output is written all the same); -1 when there is none.
int open_for_lock(const std::string& path) {
    constexpr int kLookOnly = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDONLY | kLookOnly);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_WRONLY | kLookOnly);
    return fd;
}

} // namespace

bool lock_as_drive_file(const std::string& target, const std::string& shown, int locks[2],
                        std::string* error) {
    locks[0] = open_for_lock(target);
    if (locks[0] >= 0 && !lock_output(locks[0])) {
        *error = shown + in_use_by_another(locks[0]);
        return false;
    }
    const std::string suffix = ".drive";
    if (target.size() > suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::string image = target.substr(0, target.size() - suffix.size());
        locks[1] = open_for_lock(image);
        if (locks[1] >= 0 && !lock_output(locks[1])) {
            *error = shown + ": the description of " + quoted(image) + "," +
                     in_use_by_another(locks[1]).substr(1);
            return false;
        }
    }
    return true;
}

bool lock_output(int fd) {
    return lock_patiently(fd, LOCK_EX) || errno != EWOULDBLOCK;
}

} // namespace files
