// The host's terminal: standard input and output as file descriptors, and Ctrl-C.
//
// The terminal stays in its ordinary line mode: it echoes, edits and delivers whole lines,
// as the utility expects of its console. Ctrl-C reaches the program as SIGINT; the handler
// only notes it (and wakes a pending read through a pipe), and the keyboard checks and the
// console reader turn it into the keystroke 3.
#pragma once

#include <cstddef>

namespace platform {

constexpr int kHostInterrupted = -2;

// Installs the SIGINT handler. Safe to call more than once.
void host_console_install();

// The next byte of standard input (0-255), -1 at its end, or kHostInterrupted when Ctrl-C
// was pressed before or while waiting.
int host_read_byte();
// Writes all of `data` to standard output.
void host_write(const char* data, size_t length);

bool host_interrupt_pending();
void host_take_interrupt();

} // namespace platform
