// A host without some calls, for a test: the calls refused in a child by a seccomp filter.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace testing_support {

// A system call's number and the errno it is refused with.
using RefusedCall = std::pair<long, int>;

// Runs `body` in a child process whose `refused` calls fail with their errno; the child
// ends with body's value. Gives that exit status, 128 + the signal that ended the child,
// or -1 when this host sets no seccomp filter.
int run_with_calls_refused(const std::vector<RefusedCall>& refused,
                           const std::function<int()>& body);

} // namespace testing_support
