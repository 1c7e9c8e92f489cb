#include "programs/vm7400img/drive_mount.h"

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "drive/drive_image.h"
#include "files/file_identity.h"
#include "files/file_names.h"
#include "files/output_policy.h"
#include "unit/unit_validator.h"
#include "unit/unit_view.h"

namespace img {

namespace {

// The directory is node 1 (the kernel's root); the files are nodes 2, 3, ...
constexpr fuse_ino_t kRootNode = FUSE_ROOT_ID;
// The most the kernel sends in one write request: 256 pages, what libfuse's request
// buffer takes. A write(2) the kernel must cut into several requests reaches the views
// in parts, so the larger a request may be, the more writes are kept or refused whole.
constexpr unsigned kMaxWrite = 1024 * 1024;

struct MountedFile {
    std::string name; // p0.img ... or disk.img
    std::unique_ptr<UnitView> view;
};

// What the server serves: the unit and its views as files.
struct Served {
    PreparedUnit& unit;
    std::vector<MountedFile> files;
    uid_t uid;
    gid_t gid;
    time_t started;

    MountedFile* file_of(fuse_ino_t node) {
        if (node < 2 || node - 2 >= files.size())
            return nullptr;
        return &files[node - 2];
    }
    // The host's error of the drive's last failed call, EIO when there was none.
    int host_error() const {
        int code = unit.drive().last_error();
        return code != 0 ? code : EIO;
    }
};

Served& served_by(fuse_req_t request) {
    return *static_cast<Served*>(fuse_req_userdata(request));
}

struct stat attributes(const Served& served, fuse_ino_t node) {
    struct stat attr {};
    attr.st_ino = node;
    attr.st_uid = served.uid;
    attr.st_gid = served.gid;
    attr.st_atime = attr.st_mtime = attr.st_ctime = served.started;
    if (node == kRootNode) {
        attr.st_mode = S_IFDIR | 0755;
        attr.st_nlink = 2;
        return attr;
    }
    const UnitView& view = *served.files[node - 2].view;
    attr.st_mode = S_IFREG | 0644;
    attr.st_nlink = 1;
    attr.st_size = static_cast<off_t>(view.size());
    // In the 512-byte units of st_blocks, a partition of an odd number of 256-byte
    // sectors included whole.
    attr.st_blocks = static_cast<blkcnt_t>((view.size() + 511) / 512);
    attr.st_blksize = static_cast<blksize_t>(view.block_size());
    return attr;
}

// Attributes and names are good for a second in the kernel's cache.
constexpr double kCached = 1.0;

void serve_init(void*, fuse_conn_info* connection) {
    connection->max_write = std::min(connection->max_write, kMaxWrite);
    connection->max_background = 1;
    connection->congestion_threshold = 1;
    connection->time_gran = 1;
    // Every write reaches the server as the program made it and in its order: not from
    // the kernel's cache later, and not in parts sent at once.
    connection->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ASYNC_DIO);
}

void serve_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Served& served = served_by(request);
    for (size_t i = 0; parent == kRootNode && i < served.files.size(); ++i) {
        if (served.files[i].name != name)
            continue;
        fuse_entry_param entry{};
        entry.ino = 2 + i;
        entry.attr = attributes(served, entry.ino);
        entry.attr_timeout = entry.entry_timeout = kCached;
        fuse_reply_entry(request, &entry);
        return;
    }
    fuse_reply_err(request, ENOENT);
}

void serve_getattr(fuse_req_t request, fuse_ino_t node, fuse_file_info*) {
    Served& served = served_by(request);
    if (node != kRootNode && served.file_of(node) == nullptr) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    struct stat attr = attributes(served, node);
    fuse_reply_attr(request, &attr, kCached);
}

void serve_setattr(fuse_req_t request, fuse_ino_t node, struct stat* wanted, int to_set,
                   fuse_file_info*) {
    // A view's size is the partition's or the disk's; it has no owner or mode of its own
    // to change. Times are not kept (they are the mount's).
    Served& served = served_by(request);
    MountedFile* file = served.file_of(node);
    bool refused =
        (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0 ||
        ((to_set & FUSE_SET_ATTR_SIZE) != 0 &&
         (file == nullptr || static_cast<uint64_t>(wanted->st_size) != file->view->size()));
    if (refused) {
        fuse_reply_err(request, EPERM);
        return;
    }
    serve_getattr(request, node, nullptr);
}

void serve_open(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
    if (served_by(request).file_of(node) == nullptr) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // Every read and write reaches the view as the program made it, and a write is on the
    // drive (or refused) when it returns.
    info->direct_io = 1;
    fuse_reply_open(request, info);
}

void serve_opendir(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
    if (node != kRootNode) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    fuse_reply_open(request, info);
}

void serve_readdir(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
    Served& served = served_by(request);
    std::vector<std::pair<std::string, fuse_ino_t>> entries = {{".", kRootNode}, {"..", kRootNode}};
    for (size_t i = 0; i < served.files.size(); ++i)
        entries.emplace_back(served.files[i].name, 2 + i);
    std::vector<char> out(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
        const auto& [name, node] = entries[i];
        struct stat attr {};
        attr.st_ino = node;
        attr.st_mode = node == kRootNode ? S_IFDIR : S_IFREG;
        size_t needed = fuse_add_direntry(request, out.data() + used, size - used, name.c_str(),
                                          &attr, static_cast<off_t>(i + 1));
        if (needed > size - used)
            break;
        used += needed;
    }
    fuse_reply_buf(request, out.data(), used);
}

void serve_read(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, fuse_file_info*) {
    Served& served = served_by(request);
    MountedFile* file = served.file_of(node);
    if (file == nullptr) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    uint64_t end = file->view->size(), at = static_cast<uint64_t>(offset);
    std::vector<uint8_t> data(at >= end ? 0 : std::min<uint64_t>(size, end - at));
    std::string error;
    if (!file->view->read(at, data.size(), data.data(), &error)) {
        fuse_reply_err(request, served.host_error());
        return;
    }
    fuse_reply_buf(request, reinterpret_cast<const char*>(data.data()), data.size());
}

// One write request onto a view, kept whole or refused whole: 0, or the error its writer
// gets. Everything that decides a write looks at the whole request before a byte of it
// reaches the drive.
int write_whole(Served& served, UnitView& view, uint64_t offset, size_t length,
                const uint8_t* data) {
    // A view does not grow: a write past its end is refused whole, as a disk would.
    if (offset > view.size() || length > view.size() - offset)
        return ENOSPC;
    std::string error;
    switch (view.write(offset, length, data, &error)) {
    case ViewWrite::Kept:
        return 0;
    case ViewWrite::Refused:
        return EPERM;
    case ViewWrite::Unwritable:
        return EIO;
    case ViewWrite::HostError:
        return served.host_error();
    }
    return EIO;
}

void serve_write(fuse_req_t request, fuse_ino_t node, const char* data, size_t size, off_t offset,
                 fuse_file_info*) {
    Served& served = served_by(request);
    MountedFile* file = served.file_of(node);
    if (file == nullptr) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    if (int code = write_whole(served, *file->view, static_cast<uint64_t>(offset), size,
                               reinterpret_cast<const uint8_t*>(data));
        code != 0) {
        fuse_reply_err(request, code);
        return;
    }
    fuse_reply_write(request, size);
}

void serve_fsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info*) {
    Served& served = served_by(request);
    fuse_reply_err(request, served.unit.drive().flush() ? 0 : served.host_error());
}

// Nothing is held back: every write is on the drive already.
void serve_flush(fuse_req_t request, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(request, 0);
}

void serve_access(fuse_req_t request, fuse_ino_t, int) {
    fuse_reply_err(request, 0);
}

void serve_statfs(fuse_req_t request, fuse_ino_t) {
    struct statvfs out {};
    out.f_bsize = out.f_frsize = 512;
    out.f_namemax = 255;
    out.f_files = served_by(request).files.size();
    fuse_reply_statfs(request, &out);
}

fuse_lowlevel_ops server_operations() {
    fuse_lowlevel_ops ops{};
    ops.init = serve_init;
    ops.lookup = serve_lookup;
    ops.getattr = serve_getattr;
    ops.setattr = serve_setattr;
    ops.open = serve_open;
    ops.opendir = serve_opendir;
    ops.readdir = serve_readdir;
    ops.read = serve_read;
    ops.write = serve_write;
    ops.fsync = serve_fsync;
    ops.fsyncdir = serve_fsync;
    ops.flush = serve_flush;
    ops.release = serve_flush;
    ops.releasedir = serve_flush;
    ops.access = serve_access;
    ops.statfs = serve_statfs;
    return ops;
}

// DIR as the directory to mount, its links resolved (libfuse takes a name of the form
// /dev/fd/N for a FUSE descriptor the caller opened, so it is given none). Refused when
// it is not a directory, or is one of the drive's files or a directory that holds them:
// the mount would hide them from every other program while it lasts.
bool mount_point(const std::string& dir, PreparedUnit& unit, std::string* resolved,
                 Failure* failure) {
    const std::string& drive = unit.drive().path();
    files::GuardedFiles drive_files;
    drive_files.add(drive, "the drive itself");
    drive_files.add(sim::DriveImage::description_path(drive), "the drive's description");
    files::FileIdentity id = files::identify(dir);
    if (const files::GuardedFile* file = drive_files.match(id)) {
        *failure = {kExitUsage, files::quoted(dir) + ": is " + file->what + "; not mounted"};
        return false;
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        *failure = {kExitIo, files::quoted(dir) + ": " + std::strerror(errno) + "; not mounted"};
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *failure = {kExitUsage, files::quoted(dir) + ": not a directory; not mounted"};
        return false;
    }
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) {
        *failure = {kExitIo, files::quoted(dir) + ": " + std::strerror(errno) + "; not mounted"};
        return false;
    }
    *resolved = real;
    std::free(real);
    // The directories the drive's files lie in, up to the root; a description not made
    // yet lies nowhere.
    for (const files::GuardedFile& file : drive_files.all()) {
        char* real_file = ::realpath(file.path.c_str(), nullptr);
        if (real_file == nullptr && errno == ENOENT && &file != &drive_files.all().front())
            continue;
        if (real_file == nullptr) {
            *failure = {kExitIo, files::quoted(file.path) + ": " + std::strerror(errno) +
                                     ": cannot tell whether " + files::quoted(dir) +
                                     " holds it; not mounted"};
            return false;
        }
        std::string above = real_file;
        std::free(real_file);
        while (!above.empty()) {
            above.erase(above.rfind('/'));
            if (files::same_file(files::identify(above.empty() ? "/" : above), id)) {
                *failure = {kExitUsage, files::quoted(dir) + ": holds " + files::quoted(file.path) +
                                            " (" + file.what + "); not mounted"};
                return false;
            }
        }
    }
    return true;
}

// The views of the drive as the mount's files: every partition and, for 512-byte sectors,
// the disk.
bool mounted_files(PreparedUnit& unit, std::vector<MountedFile>* files, Failure* failure) {
    for (const PartitionRecord& record : unit.layout().partitions) {
        auto view = UnitView::partition(unit, record.index, failure);
        if (!view)
            return false;
        char name[16];
        std::snprintf(name, sizeof name, "p%d.img", record.index);
        files->push_back({name, std::move(view)});
    }
    if (unit.unit().geometry().sector_size == 512) {
        auto view = UnitView::disk(unit, failure);
        if (!view)
            return false;
        files->push_back({"disk.img", std::move(view)});
    }
    return true;
}

// The server: in a process of its own, in a session of its own, without the terminal or
// the caller's output (a refused write reaches the program that made it as its error) and
// outside the caller's directory (which it would keep from being unmounted), one request
// at a time until the file system is unmounted. The drive's lock is on the open image,
// which it keeps until then.
[[noreturn]] void serve(fuse_session* session, std::unique_ptr<PreparedUnit> unit) {
    ::setsid();
    if (::chdir("/") != 0) {
        // The caller's directory is kept: nothing the server does needs another.
    }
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
    fuse_session_loop(session);
    unit->drive().flush();
    unit.reset();
    // Unmounted already (libfuse sees the connection ended and leaves DIR alone).
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    ::_exit(0);
}

int fail(const Failure& failure) {
    std::fprintf(stderr, "vm7400img: %s\n", failure.message.c_str());
    return failure.status;
}

// A FUSE session of `served` mounted at `resolved` (DIR as given is `dir`), or null when
// DIR could not be mounted, which libfuse and this say on standard error. libfuse mounts
// through fusermount3 (fuse3) where the caller may not mount itself, so no privilege is
// needed.
fuse_session* mount_session(Served& served, const std::string& dir, const std::string& resolved) {
    const char* argv[] = {"vm7400img", "-o",
                          "default_permissions,noatime,fsname=vm7400img,subtype=vm7400img"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_lowlevel_ops ops = server_operations();
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &served);
    fuse_opt_free_args(&args);
    if (session != nullptr && fuse_session_mount(session, resolved.c_str()) != 0) {
        fuse_session_destroy(session);
        session = nullptr;
    }
    if (session == nullptr)
        fail({kExitIo, files::quoted(dir) + ": cannot be mounted (the reason is above)"});
    return session;
}

} // namespace

int mount_drive(std::unique_ptr<PreparedUnit> unit, const std::string& dir) {
    std::vector<std::string> faults;
    std::string error;
    if (!unit_faults(*unit, &faults, &error))
        return fail({kExitIo, error});
    if (!faults.empty()) {
        for (const std::string& line : faults)
            std::fprintf(stderr, "vm7400img: %s: %s\n", files::quoted(unit->drive().path()).c_str(),
                         line.c_str());
        return fail({kExitData, files::quoted(unit->drive().path()) +
                                    ": not mounted: check finds " + std::to_string(faults.size()) +
                                    " problem" + (faults.size() == 1 ? "" : "s")});
    }
    Failure failure;
    std::string resolved;
    if (!mount_point(dir, *unit, &resolved, &failure))
        return fail(failure);
    Served served{*unit, {}, ::getuid(), ::getgid(), ::time(nullptr)};
    if (!mounted_files(*unit, &served.files, &failure))
        return fail(failure);

    std::fflush(stdout);
    std::fflush(stderr);
    // The server's process mounts DIR and says how that went through a pipe: a status byte,
    // 0 once DIR is mounted.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail({kExitIo, std::string("pipe: ") + std::strerror(errno)});
    pid_t server = ::fork();
    if (server < 0) {
        int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail({kExitIo, std::string("fork: ") + std::strerror(code)});
    }
    if (server == 0) {
        ::close(report[0]);
        fuse_session* session = mount_session(served, dir, resolved);
        uint8_t status = session != nullptr ? 0 : kExitIo;
        while (::write(report[1], &status, 1) < 0 && errno == EINTR) {
        }
        ::close(report[1]);
        if (session == nullptr)
            ::_exit(kExitIo);
        serve(session, std::move(unit));
    }
    ::close(report[1]);
    uint8_t status = 0;
    ssize_t got;
    while ((got = ::read(report[0], &status, 1)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == 1 && status == 0)
        return 0;
    while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got != 1)
        return fail({kExitIo, files::quoted(dir) + ": not mounted: the server ended at its start"});
    return status;
}

} // namespace img
