#include "seam/console_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace platform {
namespace {

// The console's text and the C library's for the same format and arguments, each into a
// buffer of `size` bytes (the returned lengths, then what was stored).
std::string both(size_t size, const char* format, ...) {
    std::string ours(size + 1, '#'), libc(size + 1, '#');
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int our_length = format_console_text(ours.data(), size, format, args);
    int libc_length = std::vsnprintf(libc.data(), size, format, again);
    va_end(again);
    va_end(args);
    EXPECT_EQ(our_length, libc_length) << format;
    EXPECT_EQ(ours, libc) << format << " into " << size << " bytes";
    return ours.substr(0, ours.find('\0'));
}

TEST(ConsoleFormat, GivesTheCLibrarysBytesForEveryFormatTheUtilityUses) {
    for (size_t size : {size_t{64}, size_t{5}, size_t{1}}) {
        both(size, "\033[%dDcyl %3d, head %1d", 14, 7, 3);
        both(size, "\033[%dDcyl %3d, head %1d", 14, 1022, 7);
        both(size, "%03d/%02d/%04d %01d", 3, -5, 1984, 0);
        both(size, "%d %i %u", INT_MIN, INT_MAX, UINT_MAX);
        both(size, "%-4d|%4d|%-4u|%04d|%-04d|%0d", -7, -7, 7u, -7, 7, 0);
        both(size, "[%c][%3c][%-3c]", 'Y', 'N', '%');
        both(size, "%s|%8s|%-8s|%2s", "LABEL", "VOL", "VOL", "VOLUME");
        both(size, "100%% of %d tracks%%", 8184);
        both(size, "no conversion at all");
        both(size, "");
    }
    EXPECT_EQ(both(64, "\033[%dDcyl %3d, head %1d", 14, 7, 3), "\033[14Dcyl   7, head 3");
}

TEST(ConsoleFormat, LeavesWhatItDoesNotDoToTheCLibrary) {
    // Precision, length modifiers, other conversions, flags it does not take: the same bytes.
    both(64, "%5.2f %x %ld %+d % d %.3d %*d %lu", 3.14159, 255u, 123456789L, 5, 5, 7, 4, 9, 42ul);
    both(64, "%05s|%3%|%d", "x", 12);
    both(64, "%s", static_cast<const char*>(nullptr));
    // After conversions it does: the C library still gets every argument from the first.
    both(64, "%d and %-4s then %x, %3u", 12, "ab", 255u, 7u);
    both(8, "%d and %-4s then %x, %3u", 12, "ab", 255u, 7u);
    // A width past what an int holds (the C library refuses it).
    both(64, "%d|%99999999999d|", 1, 2);
}

} // namespace
} // namespace platform
