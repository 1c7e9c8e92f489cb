// A replacement that fails names the call that failed, never an errno left over from
// before, and leaves the old file as it was and no temporary beside it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/replace_file.h"
#include "support/process.h"
#include "support/refused_calls.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// replace_file of `size` bytes at `path` in a child whose file size limit is 16 bytes (the
// signal for it ignored, so a write past it fails with EFBIG), with errno set to EPERM
// before the call: the errno it ended with, or 0 when it succeeded.
int replaced_under_a_size_limit(const std::string& path, size_t size, bool keep_links) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string data(size, 'n');
        errno = EPERM;
        bool ok = files::replace_file(path, data.data(), data.size(), false, keep_links);
        ::_exit(ok ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReplaceFile, AFailedReplacementNamesTheCallThatFailed) {
    for (bool linked : {false, true}) {
        TempDir dir;
        std::ofstream(dir.file("o.img")) << "old";
        if (linked)
            fs::create_hard_link(dir.file("o.img"), dir.file("o2.img"));
        EXPECT_EQ(replaced_under_a_size_limit(dir.file("o.img"), 100, true), EFBIG) << linked;
        EXPECT_EQ(read_file(dir.file("o.img")), linked ? read_file(dir.file("o2.img")) : "old");
        EXPECT_EQ(fs::file_size(dir.file("o.img")), 3u) << "the old bytes' length";
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}),
                  linked ? 2 : 1)
            << "no temporary left";
        // Within the limit the same call succeeds: the cause above was the limit.
        EXPECT_EQ(replaced_under_a_size_limit(dir.file("o.img"), 10, true), 0) << linked;
        EXPECT_EQ(read_file(dir.file("o.img")), std::string(10, 'n'));
    }
    // The rename is what fails over a directory.
    TempDir dir;
    fs::create_directory(dir.file("d"));
    std::ofstream(dir.file("d/inside")) << "kept";
    errno = EPERM;
    EXPECT_FALSE(files::replace_file(dir.file("d"), "new", 3, false));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(read_file(dir.file("d/inside")), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// The proof of a replacement when fallocate is refused (by a seccomp filter in a child):
// a file system that cannot reserve blocks (EOPNOTSUPP) but has the room is proven by
// writing the bytes instead; any other refusal is the answer, with its own cause. Either
// way the old file stays as it was and nothing is left beside it.
TEST(ReplaceFile, TheProofOfRoomTakesARefusedReservationForWhatItSays) {
    struct Row {
        int refusal;
        bool proven;
    };
    for (Row row : {Row{EOPNOTSUPP, true}, Row{EDQUOT, false}, Row{EIO, false}}) {
        SCOPED_TRACE(std::strerror(row.refusal));
        TempDir dir;
        std::ofstream(dir.file("o.drive")) << "old";
        int cause[2];
        ASSERT_EQ(::pipe(cause), 0);
        int status = testing_support::run_with_calls_refused({{SYS_fallocate, row.refusal}}, [&] {
            std::string error;
            bool proven = files::prove_replaceable(dir.file("o.drive"), 64 * 1024, &error);
            (void)!::write(cause[1], error.data(), error.size());
            return proven ? 0 : 1;
        });
        ::close(cause[1]);
        std::string error;
        char buffer[256];
        for (ssize_t n; (n = ::read(cause[0], buffer, sizeof buffer)) > 0;)
            error.append(buffer, static_cast<size_t>(n));
        ::close(cause[0]);
        ASSERT_NE(status, -1) << "no seccomp filter here";
        EXPECT_EQ(status, row.proven ? 0 : 1) << error;
        if (!row.proven) {
            EXPECT_NE(error.find(std::strerror(row.refusal)), std::string::npos) << error;
        }
        EXPECT_EQ(read_file(dir.file("o.drive")), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
    }
}

} // namespace
