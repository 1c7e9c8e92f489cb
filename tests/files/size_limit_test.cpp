// The file size limit (ulimit -f) looked at before a drive is written: a file of exactly the
// limit fits, one byte more does not, and the reason names both.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "files/size_limit.h"

namespace {

TEST(SizeLimit, AFileOfTheLimitFitsAndOneByteMoreDoesNot) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string why = "untouched";
        if (!files::within_size_limit(uint64_t(1) << 62, &why) || why != "untouched")
            ::_exit(1); // no limit
        struct rlimit limit = {4096, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(2);
        if (!files::within_size_limit(4096, &why) || why != "untouched")
            ::_exit(3);
        if (files::within_size_limit(4097, &why) ||
            why != "a file of 4097 bytes passes the file size limit of 4096 bytes (ulimit -f)")
            ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
