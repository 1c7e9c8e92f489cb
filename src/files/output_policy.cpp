#include "files/output_policy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include "files/file_names.h"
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

bool standard_streams_clear(const GuardedFiles& guarded, std::string* error) {
    // Standard error first: when it is a guarded file, not even the refusal may be printed.
    const GuardedFile* on_err = nullptr;
    FileIdentity err = identify(2);
    if (err.exists)
        on_err = guarded.match(err);
    if (on_err != nullptr) {
        error->clear();
        return false;
    }
    FileIdentity out = identify(1);
    const GuardedFile* on_out = out.exists ? guarded.match(out) : nullptr;
    if (on_out != nullptr) {
        *error = "standard output is " + quoted(on_out->path) + ", " + on_out->what +
                 "; nothing was written";
        return false;
    }
    return true;
}

bool lock_output(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EINTR)
            return errno != EWOULDBLOCK;
    }
}

} // namespace files
