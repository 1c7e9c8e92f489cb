// The browser edition's memcmp (web_compare_bytes) against the C library's: equal ranges,
// a first difference before, on and after each 32-byte step, bytes that differ in their top
// bit (compared unsigned), at every alignment; and a whole track as the verify pass
// compares it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "programs/web/web_host.h"

namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(WebCompareBytes, OrdersAsTheCLibraryDoes) {
    struct Pair {
        unsigned char left, right;
    };
    const Pair pairs[] = {{0x00, 0x01}, {0x01, 0x00}, {0x7F, 0x80}, {0x80, 0x7F}, {0x00, 0xFF}};
    const size_t lengths[] = {0, 1, 7, 31, 32, 33, 63, 64, 65, 100, 9216};
    for (size_t length : lengths) {
        for (size_t align = 0; align < 8; ++align) {
            std::vector<unsigned char> a(length + align + 8, 0xE5), b(length + align + 8, 0xE5);
            const unsigned char* l = a.data() + align;
            const unsigned char* r = b.data() + (7 - align);
            std::memcpy(b.data() + (7 - align), l, length);
            EXPECT_EQ(platform::web_compare_bytes(l, r, length), 0) << length << " " << align;
            std::vector<size_t> where = {0, length / 2, length - 1, 30, 31, 32, 33, 64};
            for (size_t at : where) {
                if (at >= length)
                    continue;
                for (const Pair& pair : pairs) {
                    a[align + at] = pair.left;
                    b[7 - align + at] = pair.right;
                    if (at + 1 < length)
                        b[7 - align + at + 1] = 0x00; // after the first difference: no matter
                    EXPECT_EQ(sign(platform::web_compare_bytes(l, r, length)),
                              sign(std::memcmp(l, r, length)))
                        << "length " << length << ", alignment " << align << ", byte " << at << ": "
                        << int{pair.left} << " against " << int{pair.right};
                    // Only the bytes before the end count.
                    EXPECT_EQ(platform::web_compare_bytes(l, r, at), 0) << length << " " << at;
                    std::memcpy(b.data() + (7 - align), l, length);
                }
            }
        }
    }
}

} // namespace
