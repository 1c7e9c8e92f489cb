// memcmp for the browser edition. The C library's compares four bytes a step in
// WebAssembly, and the verify pass compares every track it reads back with its pattern:
// 75 MB for a 1023x8 drive, a tenth of the preparation's time in the browser. The module
// links this one ahead of the library's; the file is compiled without the compiler's own
// idea of memcmp, which could make the loop below a call to itself.
#include <cstddef>
#include <cstdint>

#include "programs/web/web_host.h"

namespace platform {

int web_compare_bytes(const void* first, const void* second, size_t n) {
    const auto* l = static_cast<const unsigned char*>(first);
    const auto* r = static_cast<const unsigned char*>(second);
    // 32 bytes a step while they agree, then byte by byte to the first that differs.
    while (n >= 32) {
        uint64_t a[4], b[4];
        __builtin_memcpy(a, l, sizeof a);
        __builtin_memcpy(b, r, sizeof b);
        if (((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) != 0)
            break;
        l += 32;
        r += 32;
        n -= 32;
    }
    for (; n > 0 && *l == *r; --n, ++l, ++r) {
    }
    return n > 0 ? *l - *r : 0;
}

} // namespace platform

#if defined(__EMSCRIPTEN__)
extern "C" int memcmp(const void* first, const void* second, size_t n) {
    return platform::web_compare_bytes(first, second, n);
}
#endif
