/*
 * Compares a planned file size with the process's soft RLIMIT_FSIZE; a failed query or an infinite
 * limit passes, and `why` is written only on refusal.
 */
#include "files/size_limit.h"

#include <sys/resource.h>

namespace files {

bool within_size_limit(uint64_t bytes, std::string* why) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        bytes <= limit.rlim_cur)
        return true;
    *why = "a file of " + std::to_string(bytes) + " bytes passes the file size limit of " +
           std::to_string(limit.rlim_cur) + " bytes (ulimit -f)";
    return false;
}

} // namespace files
