// libFuzzer entry: every input is one whole run of the utility; a broken check aborts.
#include <cstdio>
#include <cstdlib>

#include "fuzz/program_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    harness::Verdict verdict = harness::run_case(data, size);
    if (!verdict.ok) {
        std::fprintf(stderr, "vm7400 harness: %s (status %u)\n", verdict.problem.c_str(),
                     verdict.status);
        std::abort();
    }
    return 0;
}
