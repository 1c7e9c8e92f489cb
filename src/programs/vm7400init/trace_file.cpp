#include "programs/vm7400init/trace_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_names.h"
#include "files/lock_holder.h"
#include "files/output_policy.h"

namespace platform {

TraceFile::~TraceFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TraceFile::open(const std::string& path, std::string* error) {
    path_ = path;
    // O_NONBLOCK: a FIFO without a reader is refused at once instead of waited for.
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    fd_ = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST)
        fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0) {
        *error = files::quoted(path) + ": cannot be written: " + std::strerror(errno);
        return false;
    }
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
    if (created_)
        ::unlink(path_.c_str());
}

bool TraceFile::begin(std::string* error) {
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
