/*
 * Forks a child, installs a seccomp filter built from the list of calls, runs the body there and
 * turns the wait status into one number for the parent.
 */
#include "support/refused_calls.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

namespace testing_support {

namespace {

constexpr int kNoFilter = 125; // the child's status when the filter cannot be set

} // namespace

int run_with_calls_refused(const std::vector<RefusedCall>& refused,
                           const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The call number is loaded once; every comparison that follows tests that same value.
        std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        for (auto [call, error] : refused) {
            // A match goes on to the next statement, which returns the errno; otherwise that one
            // is skipped.
            filter.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
            filter.push_back(
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
        // Without this flag an unprivileged process may not install a filter.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(kNoFilter);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    // A body that returns 125 would also read as -1, so that value is reserved.
    return WEXITSTATUS(status) == kNoFilter ? -1 : WEXITSTATUS(status);
}

} // namespace testing_support
