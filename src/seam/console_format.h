// The console's printf: the conversions the utility's texts use (%d, %i, %u, %c, %s and %%,
// with the flags - and 0 and a field width), formatted here without the C library's
// general machinery, which the progress text of every verified track would otherwise
// pay; any other format goes to vsnprintf. The bytes are vsnprintf's in every case.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace platform {

// As vsnprintf: at most size - 1 bytes and a NUL into `out` (nothing when size is 0), the
// length of the whole text returned; negative on an encoding error.
int format_console_text(char* out, size_t size, const char* format, va_list args);

} // namespace platform
