// Publishing a new file under its name never replaces what has that name, whichever way the
// host gives the new file its name: the rename that will not replace, else a hard link,
// else (a host with neither, as a browser's in-memory file system) a look and a rename.
// The calls a host lacks are refused in a child by a seccomp filter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "files/file_rules.h"
#include "files/temporaries.h"
#include "support/process.h"
#include "support/refused_calls.h"
#include "support/test_run.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Publishes in a child without the `refused` calls: 0 published, else the errno it was
// refused with (-1 no filter could be set).
int publish_without(const std::vector<testing_support::RefusedCall>& refused,
                    const std::string& from, const std::string& to) {
    return testing_support::run_with_calls_refused(refused, [&] {
        errno = 0;
        return files::publish(from, to) ? 0 : errno;
    });
}

TEST(Publish, NeverReplacesWhatHasTheNameWhicheverWayTheHostNamesTheFile) {
    struct Host {
        const char* name;
        std::vector<testing_support::RefusedCall> refused;
    };
    const Host hosts[] = {
        {"every call", {}},
        {"no rename that will not replace", {{SYS_renameat2, EINVAL}}},
        {"a kernel without that rename", {{SYS_renameat2, ENOSYS}}},
        // Each answer of a host whose file system makes no hard links.
        {"neither that rename nor hard links", {{SYS_renameat2, EINVAL}, {SYS_link, EPERM}}},
        {"no hard links: too many", {{SYS_renameat2, EINVAL}, {SYS_link, EMLINK}}},
        {"no hard links: no such call", {{SYS_renameat2, EINVAL}, {SYS_link, ENOSYS}}},
        {"no hard links: not supported", {{SYS_renameat2, EINVAL}, {SYS_link, EOPNOTSUPP}}},
    };
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.name);
        for (bool taken : {false, true}) {
            TempDir dir;
            std::ofstream(dir.file("new.tmp")) << "new";
            if (taken)
                std::ofstream(dir.file("d.img")) << "old";
            int status = publish_without(host.refused, dir.file("new.tmp"), dir.file("d.img"));
            ASSERT_NE(status, -1) << "no seccomp filter here";
            if (taken) {
                EXPECT_EQ(status, EEXIST);
                EXPECT_EQ(read_file(dir.file("d.img")), "old");
                EXPECT_EQ(read_file(dir.file("new.tmp")), "new");
            } else {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(read_file(dir.file("d.img")), "new");
                EXPECT_FALSE(std::ifstream(dir.file("new.tmp")).good()) << "the old name is gone";
            }
        }
    }
}

// A refusal that is the host's answer, not a missing call, is passed on: nothing is named
// by a way round it, and the new file keeps its name.
TEST(Publish, AnyOtherRefusalIsPassedOnAndTheFileKeepsItsName) {
    struct Host {
        const char* name;
        std::vector<testing_support::RefusedCall> refused;
        int error;
    };
    const Host hosts[] = {
        {"the rename refused", {{SYS_renameat2, EACCES}}, EACCES},
        {"the hard link refused", {{SYS_renameat2, EINVAL}, {SYS_link, EACCES}}, EACCES},
        {"the hard link on a full directory",
         {{SYS_renameat2, ENOSYS}, {SYS_link, ENOSPC}},
         ENOSPC},
    };
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.name);
        TempDir dir;
        std::ofstream(dir.file("new.tmp")) << "new";
        int status = publish_without(host.refused, dir.file("new.tmp"), dir.file("d.img"));
        ASSERT_NE(status, -1) << "no seccomp filter here";
        EXPECT_EQ(status, host.error);
        EXPECT_FALSE(std::ifstream(dir.file("d.img")).good());
        EXPECT_EQ(read_file(dir.file("new.tmp")), "new");
    }
}

TEST(DirectoryOf, TheDirectoryThatHoldsAPath) {
    const std::pair<const char*, const char*> rows[] = {
        {"d.img", "."},
        {"./d.img", "."},
        {"sub/d.img", "sub"},
        {"/d.img", "/"},
        {"/srv/vm/d.img", "/srv/vm"},
        {"a/b/", "a/b"},
    };
    for (auto [path, directory] : rows)
        EXPECT_EQ(files::directory_of(path), directory) << path;
}

// A temporary is a new file of its own name beside the one it stands for, with the mode a new
// file gets under the umask, closed on exec, noted for removal by an ending signal, and made
// with the signal mask given back as it was.
TEST(CreateUnique, ANewFileBesideItsNameWithTheModeNewFilesGetHere) {
    TempDir dir;
    sigset_t others, before;
    sigemptyset(&others);
    sigaddset(&others, SIGUSR2);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &others, &before), 0);
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        mode_t old = ::umask(mask);
        std::string name;
        int fd = files::create_unique(dir.file("d.img"), &name);
        EXPECT_EQ(::umask(old), mask) << "the umask is given back";
        ASSERT_GE(fd, 0);
        EXPECT_EQ(name.size(), dir.file("d.img.XXXXXX").size());
        EXPECT_EQ(name.rfind(dir.file("d.img."), 0), 0u) << name;
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644 & ~mask);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        sigset_t now;
        ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &now), 0);
        EXPECT_EQ(sigismember(&now, SIGUSR2), 1) << "a signal held before stays held";
        for (int ending : {SIGINT, SIGTERM, SIGHUP})
            EXPECT_EQ(sigismember(&now, ending), 0) << "ending signals are held no longer";
        ::close(fd);
        files::remove_temporaries();
        EXPECT_FALSE(std::filesystem::exists(name)) << "the temporary was noted";
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    std::string name = "kept";
    EXPECT_EQ(files::create_unique(dir.file("missing/d.img"), &name), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(name, "kept");
}

// Whether a file could be made, asked of a directory as it is and of one that is not there,
// on a host that makes files of no name and on hosts that answer each way that they do not:
// then the directory's permissions decide. Any other answer is the one given.
TEST(CanCreate, TheAnswerOfTheDirectoryOrOfTheHost) {
    struct Host {
        const char* name;
        int nameless_refused; // the errno O_TMPFILE meets, 0 for none
        int in_directory;
        int in_missing;
    };
    const Host hosts[] = {
        {"nameless files", 0, 0, ENOENT},
        {"no nameless files on this file system", EOPNOTSUPP, 0, ENOENT},
        {"O_TMPFILE taken for O_DIRECTORY", EISDIR, 0, ENOENT},
        {"O_TMPFILE not known", EINVAL, 0, ENOENT},
        {"no such call", ENOSYS, 0, ENOENT},
        {"no room for a file", ENOSPC, ENOSPC, ENOSPC},
    };
    TempDir dir;
    std::ofstream(dir.file("plain")) << "x";
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.name);
        std::vector<testing_support::RefusedCall> refused;
        if (host.nameless_refused != 0)
            refused = {{SYS_openat, host.nameless_refused}};
        for (auto [path, expected] : {std::pair{dir.file("new.img"), host.in_directory},
                                      std::pair{dir.file("missing/new.img"), host.in_missing}}) {
            int answer = testing_support::run_with_calls_refused(refused, [&] {
                errno = EINVAL; // left by an earlier call
                return files::can_create(path);
            });
            ASSERT_NE(answer, -1) << "no seccomp filter here";
            EXPECT_EQ(answer, expected) << path;
        }
    }
    EXPECT_EQ(files::can_create(dir.file("plain/new.img")), ENOTDIR);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.img"))) << "nothing is made";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(OpenNameless, AFileOfNoNameWhateverErrnoHeldBefore) {
    TempDir dir;
    int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0)
        GTEST_SKIP() << "this file system makes no file of no name";
    ::close(probe);
    errno = EOPNOTSUPP;
    int fd = files::open_nameless(dir.path());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(files::write_all(fd, "abc", 3, 0));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
    ::close(fd);
}

// The creators' lock on a directory held a moment by another (a creator just done) is had
// once it is let go: the taker sleeps between its tries, never gives up at once.
TEST(LockDirectory, AHolderOfAMomentIsWaitedFor) {
    TempDir dir;
    EXPECT_EQ(files::lock_directory(dir.file("missing")), -1);
    EXPECT_EQ(errno, ENOENT);
    int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    pid_t taker = ::fork();
    if (taker == 0) {
        ::close(held); // the lock is the parent's open of the directory alone
        int fd = files::lock_directory(dir.path());
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    ASSERT_GT(taker, 0);
    // Until the taker sleeps between two tries (or has ended, having given up).
    int status = -1;
    for (;;) {
        std::ifstream call("/proc/" + std::to_string(taker) + "/syscall");
        long number = -1;
        if (call >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep))
            break;
        if (::waitpid(taker, &status, WNOHANG) == taker)
            break;
    }
    ::close(held);
    if (status == -1) {
        ASSERT_EQ(::waitpid(taker, &status, 0), taker);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was had once let go";
}

// A host that takes no locks on the directory gives its own error at once, not "busy".
TEST(LockDirectory, AnotherRefusalIsTheHostsOwn) {
    TempDir dir;
    int status = testing_support::run_with_calls_refused(
        {{SYS_flock, ENOLCK}}, [&] { return files::lock_directory(dir.path()) == -1 ? errno : 0; });
    ASSERT_NE(status, -1) << "no seccomp filter here";
    EXPECT_EQ(status, ENOLCK);
}

// A file that ends before the bytes asked for is EIO at once, whatever errno held before
// (a signal's EINTR left from an earlier call is no reason to read the end again).
TEST(TransferAll, AFileThatEndsEarlyIsAnErrorWhateverErrnoHeldBefore) {
    TempDir dir;
    std::ofstream(dir.file("short")) << "abc";
    int fd = ::open(dir.file("short").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char bytes[8];
    for (int before : {0, EINTR}) {
        errno = before;
        EXPECT_FALSE(files::read_all(fd, bytes, sizeof bytes, 0));
        EXPECT_EQ(errno, EIO);
    }
    ::close(fd);
}

// A transfer of one byte is whole; a refused one is the host's own error, not EIO.
TEST(TransferAll, OneByteIsWholeAndARefusalKeepsItsErrno) {
    TempDir dir;
    int fd = ::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(files::write_all(fd, "x", 1, 5));
    char byte = 0;
    EXPECT_TRUE(files::read_all(fd, &byte, 1, 5));
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(read_file(dir.file("f")), std::string(5, '\0') + "x");
    ::close(fd);
    int read_only = ::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    int write_only = ::open(dir.file("f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    ASSERT_GE(write_only, 0);
    EXPECT_FALSE(files::write_all(read_only, "ab", 2, 0));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(files::read_all(write_only, &byte, 1, 0));
    EXPECT_EQ(errno, EBADF);
    ::close(read_only);
    ::close(write_only);
}

} // namespace
