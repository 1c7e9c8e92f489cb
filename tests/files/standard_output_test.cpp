// Standard output's end: what stdio could not write, a write that bypassed it and failed, or
// a close that failed is the cause the program ends with; the first cause noted is the one
// said.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "files/standard_output.h"

namespace {

// `body` in a child whose standard output is `device`, then close_standard_output: the
// cause it gave.
int closed_with(const char* device, const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(device, O_WRONLY);
        if (fd < 0 || ::dup2(fd, 1) != 1)
            ::_exit(255);
        body();
        ::_exit(files::close_standard_output());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardOutput, TheRunEndsWithTheFirstCauseOfOutputThatWasLost) {
    struct Row {
        const char* name;
        const char* device;
        std::function<void()> body;
        int cause;
    };
    const Row rows[] = {
        {"written", "/dev/null", [] { std::printf("shown\n"); }, 0},
        {"nothing written", "/dev/full", [] {}, 0},
        {"the last flush fails", "/dev/full", [] { std::printf("lost"); }, ENOSPC},
        // The bytes stdio lost earlier are gone from its buffer: the close then succeeds.
        {"an earlier flush failed", "/dev/full",
         [] {
             std::printf("lost");
             std::fflush(stdout);
             int null = ::open("/dev/null", O_WRONLY);
             ::dup2(null, 1);
         },
         EIO},
        {"a write past stdio failed", "/dev/null",
         [] {
             files::note_output_error(EPIPE);
             files::note_output_error(EAGAIN);
             std::printf("shown\n");
         },
         EPIPE},
        {"a write past stdio failed, then stdio's", "/dev/full",
         [] {
             files::note_output_error(EPIPE);
             std::printf("lost");
         },
         EPIPE},
    };
    for (const Row& row : rows)
        EXPECT_EQ(closed_with(row.device, row.body), row.cause)
            << row.name << ": " << std::strerror(row.cause);
}

} // namespace
