#include "programs/vm7400init/trace_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_names.h"
#include "files/file_rules.h"
#include "files/lock_holder.h"
#include "files/output_policy.h"
#include "files/temporaries.h"

namespace platform {

TraceFile::~TraceFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TraceFile::open(const std::string& path, std::string* error, bool may_create) {
    path_ = path;
    auto refuse = [&](int cause) {
        *error = files::quoted(path) + ": cannot be written: " + std::strerror(cause);
        return false;
    };
    // O_NONBLOCK: a FIFO without a reader is refused at once instead of waited for.
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    if (may_create) {
        // Until the run begins the new file is a temporary: a signal that ends the start
        // removes it, as a start that fails does.
        files::hold_ending_signals(true);
        fd_ = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        created_ = fd_ >= 0;
        if (created_)
            files::note_temporary(path, fd_);
        files::hold_ending_signals(false);
    }
    if (fd_ < 0 && (!may_create || errno == EEXIST))
        fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0 && !may_create && errno == ENOENT) {
        // Not made: proven as it would be made (a link to nothing is no place for it).
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0)
            return refuse(ENOENT);
        int cause = files::can_create(path);
        identity_ = files::identify(path); // the place it would be made at
        return cause == 0 || refuse(cause);
    }
    if (fd_ < 0)
        return refuse(errno);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    struct stat info {};
    regular_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
    // A drive another run holds is refused, as every other access to it is.
    if (regular_ && !files::lock_output(fd_)) {
        *error = files::quoted(path) + files::in_use_by_another(fd_);
        abandon();
        return false;
    }
    identity_ = files::identify(fd_);
    return true;
}

void TraceFile::abandon() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    if (created_) {
        ::unlink(path_.c_str());
        files::forget_temporary(path_);
    }
}

bool TraceFile::begin(std::string* error) {
    if (created_)
        files::forget_temporary(path_);
    if (regular_ && !created_ && ::ftruncate(fd_, 0) != 0) {
        *error = files::quoted(path_) + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

void TraceFile::write_line(const std::string& line) {
    if (fd_ < 0 || error_ != 0)
        return;
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : ENOSPC;
            // Take a torn line back: the file ends with the last whole line.
            if (regular_ && done > 0 && ::ftruncate(fd_, length_) == 0)
                ::lseek(fd_, length_, SEEK_SET);
            return;
        }
        done += static_cast<size_t>(n);
    }
    length_ += static_cast<long long>(line.size());
}

} // namespace platform
