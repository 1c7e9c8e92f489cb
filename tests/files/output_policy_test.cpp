// The descriptors a program finds at its start and the locks on its outputs. A program
// started with 0, 1 or 2 closed has /dev/null there before it opens a file of its own, so
// that no drive can take one of those numbers; an output on a file system that takes no
// locks is written, since nobody can hold it there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "files/lock_wait.h"
#include "files/output_policy.h"
#include "support/refused_calls.h"
#include "support/test_run.h"

namespace {

bool is_dev_null(int fd, int access) {
    struct stat info {
    }, null{};
    return ::fstat(fd, &info) == 0 && ::stat("/dev/null", &null) == 0 &&
           info.st_rdev == null.st_rdev && S_ISCHR(info.st_mode) &&
           (::fcntl(fd, F_GETFL) & O_ACCMODE) == access;
}

TEST(StandardDescriptors, EachClosedOneIsOpenedOnDevNullTheOthersKept) {
    testing_support::TempDir dir;
    const std::string kept = dir.file("kept");
    const std::set<int> closed_sets[] = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const std::set<int>& closed : closed_sets) {
        std::string name;
        for (int fd : closed)
            name += std::to_string(fd);
        SCOPED_TRACE("closed: " + name);
        // In a child: 0 all is well, 1 the call failed, 2 a descriptor is wrong.
        int status = testing_support::run_with_calls_refused({}, [&] {
            int file = ::open(kept.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            for (int fd = 0; fd <= 2; ++fd)
                if (closed.count(fd) != 0)
                    ::close(fd);
                else
                    ::dup2(file, fd);
            ::close(file);
            if (!files::open_standard_descriptors())
                return 1;
            struct stat want {};
            ::stat(kept.c_str(), &want);
            for (int fd = 0; fd <= 2; ++fd) {
                struct stat info {};
                bool right = closed.count(fd) != 0
                                 ? is_dev_null(fd, fd == 0 ? O_RDONLY : O_WRONLY)
                                 : ::fstat(fd, &info) == 0 && info.st_ino == want.st_ino;
                if (!right)
                    return 2;
            }
            return 0;
        });
        ASSERT_NE(status, -1) << "no seccomp filter here";
        EXPECT_EQ(status, 0);
    }
}

// No descriptor may be opened at all (the limit of open files is 1): a closed standard
// output cannot be filled, and the program is told so.
TEST(StandardDescriptors, OneThatCannotBeOpenedIsAFailure) {
    int status = testing_support::run_with_calls_refused({}, [] {
        ::close(1);
        rlimit one = {1, 1};
        if (::setrlimit(RLIMIT_NOFILE, &one) != 0)
            return 3;
        return files::open_standard_descriptors() ? 0 : 1;
    });
    ASSERT_NE(status, -1) << "no seccomp filter here";
    EXPECT_EQ(status, 1);
}

// flock(2) refused as a file system that takes no locks refuses it (NFS without its lock
// service): the output is written, and the wait gives back the host's error at once.
TEST(LockOutput, AFileThatTakesNoLocksIsWritten) {
    testing_support::TempDir dir;
    std::string path = dir.file("o.img");
    int status = testing_support::run_with_calls_refused({{SYS_flock, ENOLCK}}, [&] {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return 3;
        if (files::lock_patiently(fd, LOCK_EX) || errno != ENOLCK)
            return 2;
        return files::lock_output(fd) ? 0 : 1;
    });
    ASSERT_NE(status, -1) << "no seccomp filter here";
    EXPECT_EQ(status, 0);
}

} // namespace
