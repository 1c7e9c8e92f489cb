// Publishing a new file under its name never replaces what has that name, whichever way the
// host gives the new file its name: the rename that will not replace, else a hard link,
// else (a host with neither, as a browser's in-memory file system) a look and a rename.
// The calls a host lacks are refused in a child by a seccomp filter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "files/file_rules.h"
#include "support/process.h"
#include "support/refused_calls.h"
#include "support/test_run.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Publishes in a child without the `refused` calls: 0 published, 1 refused with EEXIST, 3
// refused otherwise, -1 no filter could be set.
int publish_without(const std::vector<testing_support::RefusedCall>& refused,
                    const std::string& from, const std::string& to) {
    return testing_support::run_with_calls_refused(refused, [&] {
        if (files::publish(from, to))
            return 0;
        return errno == EEXIST ? 1 : 3;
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
        {"neither that rename nor hard links", {{SYS_renameat2, EINVAL}, {SYS_link, EPERM}}},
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
                EXPECT_EQ(status, 1) << "refused with EEXIST";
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

} // namespace
