#include "programs/vm7400img/drive_mount.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files/file_names.h"
#include "unit/unit_validator.h"
#include "unit/unit_view.h"

namespace img {

namespace {

constexpr uint64_t kRootNode = FUSE_ROOT_ID; // the directory; files are nodes 2, 3, ...
constexpr uint32_t kMaxWrite = 128 * 1024;
// A request: its header, the operation's record and at most kMaxWrite bytes of data.
constexpr size_t kRequestBuffer = kMaxWrite + 4096;

struct MountedFile {
    std::string name; // p0.img ... or disk.img
    std::unique_ptr<UnitView> view;
};

// Receives the descriptor of /dev/fuse that fusermount3 opened and mounted.
int receive_descriptor(int socket) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket, &message, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Mounts a FUSE file system at `dir` through fusermount3 (as libfuse does: the helper
// opens /dev/fuse, mounts it and hands the descriptor back over a socket). -1 with a
// reason when it could not.
int mount_with_fusermount(const std::string& dir, std::string* error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        return -1;
    }
    pid_t child = ::fork();
    if (child < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return -1;
    }
    if (child == 0) {
        ::close(pair[0]);
        int channel = ::fcntl(pair[1], F_DUPFD, 3); // without close-on-exec
        std::string commfd = std::to_string(channel);
        ::setenv("_FUSE_COMMFD", commfd.c_str(), 1);
        const char* options = "rw,nosuid,nodev,noatime,default_permissions,"
                              "fsname=vm7400img,subtype=vm7400img";
        ::execlp("fusermount3", "fusermount3", "-o", options, "--", dir.c_str(),
                 static_cast<char*>(nullptr));
        std::fprintf(stderr, "vm7400img: fusermount3: %s (Debian: fuse3)\n", std::strerror(errno));
        ::_exit(127);
    }
    ::close(pair[1]);
    int fd = receive_descriptor(pair[0]);
    ::close(pair[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (fd >= 0)
            ::close(fd);
        *error = dir + ": cannot be mounted (fusermount3 said why above)";
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The FUSE server of the mounted files, one request at a time.
class Server {
  public:
    Server(int fd, PreparedUnit& unit, std::vector<MountedFile> files)
        : fd_(fd), unit_(unit), files_(std::move(files)), uid_(::getuid()), gid_(::getgid()),
          started_(::time(nullptr)) {}

    // Until the file system is unmounted.
    void run() {
        std::vector<uint8_t> buffer(kRequestBuffer);
        for (;;) {
            ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT)
                    continue; // interrupted, or a request the kernel took back
                return;       // ENODEV: unmounted
            }
            if (static_cast<size_t>(got) < sizeof(fuse_in_header))
                continue;
            fuse_in_header header;
            std::memcpy(&header, buffer.data(), sizeof header);
            const uint8_t* body = buffer.data() + sizeof header;
            size_t length = static_cast<size_t>(got) - sizeof header;
            if (!serve(header, body, length))
                return;
        }
    }

  private:
    template <typename T> static T record(const uint8_t* body, size_t length) {
        T value{};
        std::memcpy(&value, body, std::min(length, sizeof value));
        return value;
    }

    void reply(const fuse_in_header& request, int error, const void* data = nullptr,
               size_t length = 0) {
        fuse_out_header out{};
        out.len = static_cast<uint32_t>(sizeof out + (error == 0 ? length : 0));
        out.error = -error;
        out.unique = request.unique;
        iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), length}};
        // A reply the kernel no longer waits for (ENOENT) is dropped.
        while (::writev(fd_, parts, error == 0 && length != 0 ? 2 : 1) < 0 && errno == EINTR) {
        }
    }
    template <typename T> void reply_with(const fuse_in_header& request, const T& value) {
        reply(request, 0, &value, sizeof value);
    }

    MountedFile* file_of(uint64_t node) {
        if (node < 2 || node - 2 >= files_.size())
            return nullptr;
        return &files_[node - 2];
    }

    fuse_attr attributes(uint64_t node) const {
        fuse_attr attr{};
        attr.ino = node;
        attr.uid = uid_;
        attr.gid = gid_;
        attr.atime = attr.mtime = attr.ctime = static_cast<uint64_t>(started_);
        if (node == kRootNode) {
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        } else {
            const UnitView& view = *files_[node - 2].view;
            attr.mode = S_IFREG | 0644;
            attr.nlink = 1;
            attr.size = view.size();
            attr.blocks = (view.size() + 511) / 512;
            attr.blksize = view.block_size();
        }
        return attr;
    }

    // The node's attributes, good for a second in the kernel's cache.
    void reply_attributes(const fuse_in_header& request) {
        fuse_attr_out out{};
        out.attr_valid = 1;
        out.attr = attributes(request.nodeid);
        reply_with(request, out);
    }

    bool serve(const fuse_in_header& request, const uint8_t* body, size_t length) {
        switch (request.opcode) {
        case FUSE_INIT: {
            auto in = record<fuse_init_in>(body, length);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            if (in.major != FUSE_KERNEL_VERSION) {
                reply(request, EPROTO);
                return false;
            }
            out.max_readahead = in.max_readahead;
            out.max_write = kMaxWrite;
            out.max_background = 1;
            out.congestion_threshold = 1;
            out.time_gran = 1;
            reply_with(request, out);
            return true;
        }
        case FUSE_DESTROY:
            reply(request, 0);
            return false;
        case FUSE_LOOKUP: {
            const char* text = reinterpret_cast<const char*>(body);
            std::string name(text, ::strnlen(text, length));
            for (size_t i = 0; request.nodeid == kRootNode && i < files_.size(); ++i) {
                if (files_[i].name != name)
                    continue;
                fuse_entry_out out{};
                out.nodeid = 2 + i;
                out.entry_valid = out.attr_valid = 1;
                out.attr = attributes(out.nodeid);
                reply_with(request, out);
                return true;
            }
            reply(request, ENOENT);
            return true;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return true; // no reply
        case FUSE_GETATTR: {
            if (request.nodeid != kRootNode && file_of(request.nodeid) == nullptr) {
                reply(request, ENOENT);
                return true;
            }
            reply_attributes(request);
            return true;
        }
        case FUSE_SETATTR: {
            // A view's size is the partition's or the disk's; it has no owner or mode of
            // its own to change. Times are not kept (they are the mount's).
            auto in = record<fuse_setattr_in>(body, length);
            MountedFile* file = file_of(request.nodeid);
            bool refused = (in.valid & (FATTR_MODE | FATTR_UID | FATTR_GID)) != 0 ||
                           ((in.valid & FATTR_SIZE) != 0 &&
                            (file == nullptr || in.size != file->view->size()));
            if (refused) {
                reply(request, EPERM);
                return true;
            }
            reply_attributes(request);
            return true;
        }
        case FUSE_OPENDIR:
        case FUSE_OPEN: {
            bool directory = request.opcode == FUSE_OPENDIR;
            if (directory ? request.nodeid != kRootNode : file_of(request.nodeid) == nullptr) {
                reply(request, directory ? ENOTDIR : EISDIR);
                return true;
            }
            fuse_open_out out{};
            out.open_flags = directory ? 0 : FOPEN_DIRECT_IO;
            reply_with(request, out);
            return true;
        }
        case FUSE_READDIR:
            read_directory(request, record<fuse_read_in>(body, length));
            return true;
        case FUSE_READ:
            read_file(request, record<fuse_read_in>(body, length));
            return true;
        case FUSE_WRITE: {
            auto in = record<fuse_write_in>(body, length);
            size_t header = sizeof(fuse_write_in);
            if (length < header || length - header < in.size) {
                reply(request, EINVAL);
                return true;
            }
            write_file(request, in, body + header);
            return true;
        }
        case FUSE_FSYNC:
        case FUSE_FSYNCDIR:
            reply(request, unit_.drive().flush() ? 0 : unit_.drive().last_error());
            return true;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_ACCESS:
            reply(request, 0); // nothing is held back: every write is on the drive already
            return true;
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = out.st.frsize = 512;
            out.st.namelen = 255;
            out.st.files = files_.size();
            reply_with(request, out);
            return true;
        }
        default:
            reply(request, ENOSYS);
            return true;
        }
    }

    void read_directory(const fuse_in_header& request, const fuse_read_in& in) {
        std::vector<uint8_t> out;
        std::vector<std::pair<std::string, uint64_t>> entries = {{".", kRootNode},
                                                                 {"..", kRootNode}};
        for (size_t i = 0; i < files_.size(); ++i)
            entries.emplace_back(files_[i].name, 2 + i);
        for (size_t i = in.offset; i < entries.size(); ++i) {
            const auto& [name, node] = entries[i];
            size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
            if (out.size() + size > in.size)
                break;
            fuse_dirent entry{};
            entry.ino = node;
            entry.off = i + 1;
            entry.namelen = static_cast<uint32_t>(name.size());
            entry.type = node == kRootNode ? DT_DIR : DT_REG;
            size_t at = out.size();
            out.resize(at + size, 0);
            std::memcpy(out.data() + at, &entry, FUSE_NAME_OFFSET);
            std::memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
        }
        reply(request, 0, out.data(), out.size());
    }

    void read_file(const fuse_in_header& request, const fuse_read_in& in) {
        MountedFile* file = file_of(request.nodeid);
        if (file == nullptr) {
            reply(request, EISDIR);
            return;
        }
        uint64_t size = file->view->size();
        uint64_t count = in.offset >= size ? 0 : std::min<uint64_t>(in.size, size - in.offset);
        std::vector<uint8_t> data(count);
        std::string error;
        if (!file->view->read(in.offset, data.size(), data.data(), &error)) {
            int code = unit_.drive().last_error();
            reply(request, code != 0 ? code : EIO);
            return;
        }
        reply(request, 0, data.data(), data.size());
    }

    void write_file(const fuse_in_header& request, const fuse_write_in& in, const uint8_t* data) {
        MountedFile* file = file_of(request.nodeid);
        if (file == nullptr) {
            reply(request, EISDIR);
            return;
        }
        // A view does not grow: a write past its end is refused whole, as a disk would.
        uint64_t size = file->view->size();
        if (in.offset > size || in.size > size - in.offset) {
            reply(request, ENOSPC);
            return;
        }
        std::string error;
        int code = 0;
        switch (file->view->write(in.offset, in.size, data, &error)) {
        case ViewWrite::Kept:
            break;
        case ViewWrite::Refused:
            code = EPERM;
            break;
        case ViewWrite::Unwritable:
            code = EIO;
            break;
        case ViewWrite::HostError:
            code = unit_.drive().last_error() != 0 ? unit_.drive().last_error() : EIO;
            break;
        }
        if (code != 0) {
            reply(request, code);
            return;
        }
        fuse_write_out out{};
        out.size = in.size;
        reply_with(request, out);
    }

    int fd_;
    PreparedUnit& unit_;
    std::vector<MountedFile> files_;
    uid_t uid_;
    gid_t gid_;
    time_t started_;
};

} // namespace

int mount_drive(std::unique_ptr<PreparedUnit> unit, const std::string& dir) {
    std::vector<std::string> faults;
    std::string error;
    if (!unit_faults(*unit, &faults, &error)) {
        std::fprintf(stderr, "vm7400img: %s\n", error.c_str());
        return kExitIo;
    }
    if (!faults.empty()) {
        for (const std::string& line : faults)
            std::fprintf(stderr, "vm7400img: %s: %s\n", files::quoted(unit->drive().path()).c_str(),
                         line.c_str());
        std::fprintf(stderr, "vm7400img: %s: not mounted: check finds %zu problem%s\n",
                     files::quoted(unit->drive().path()).c_str(), faults.size(),
                     faults.size() == 1 ? "" : "s");
        return kExitData;
    }
    std::vector<MountedFile> files;
    Failure failure;
    for (const PartitionRecord& record : unit->layout().partitions) {
        auto view = UnitView::partition(*unit, record.index, &failure);
        if (!view) {
            std::fprintf(stderr, "vm7400img: %s\n", failure.message.c_str());
            return failure.status;
        }
        char name[16];
        std::snprintf(name, sizeof name, "p%d.img", record.index);
        files.push_back({name, std::move(view)});
    }
    if (unit->unit().geometry().sector_size == 512) {
        auto view = UnitView::disk(*unit, &failure);
        if (!view) {
            std::fprintf(stderr, "vm7400img: %s\n", failure.message.c_str());
            return failure.status;
        }
        files.push_back({"disk.img", std::move(view)});
    }
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = mount_with_fusermount(dir, &error);
    if (fd < 0) {
        std::fprintf(stderr, "vm7400img: %s\n", error.c_str());
        return kExitIo;
    }
    // The server goes on in a process of its own, in a session of its own, without the
    // terminal or the caller's output (a refused write reaches the program that made it
    // as its error); the drive's lock is on the open image, which it keeps.
    pid_t server = ::fork();
    if (server < 0) {
        std::fprintf(stderr, "vm7400img: fork: %s\n", std::strerror(errno));
        ::close(fd);
        return kExitIo;
    }
    if (server > 0) {
        ::close(fd);
        return 0;
    }
    ::setsid();
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2)
            ::close(null);
    }
    Server(fd, *unit, std::move(files)).run();
    unit->drive().flush();
    ::close(fd);
    unit.reset();
    ::_exit(0);
}

} // namespace img
